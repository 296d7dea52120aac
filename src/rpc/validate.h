// Shallow checks of requests before a handler does any work: presence of the request, non-blank
// texts, non-zero identifiers, presence of a sub-message. A failed check is an INVALID_ARGUMENT
// status; OK means the request passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "vn/client/v2/vn.pb.h"

namespace vn::rpc {

namespace v2 = client::v2;

grpc::Status ValidateLoginRequest(const v2::LoginRequest* req);
grpc::Status ValidateGetLoginActionRequest(const v2::GetLoginActionRequest* req);
grpc::Status ValidateConsumeLoginActionRequest(const v2::ConsumeLoginActionRequest* req);
grpc::Status ValidateGetCatalogGameRequest(const v2::GetCatalogGameRequest* req);
grpc::Status ValidateListLayoutProposalsRequest(const v2::ListLayoutProposalsRequest* req);
grpc::Status ValidateListLocationProposalsRequest(const v2::ListLocationProposalsRequest* req);
grpc::Status ValidateMonitorGameRequest(const v2::MonitorGameRequest* req);
grpc::Status ValidatePauseGameRequest(const v2::PauseGameRequest* req);
grpc::Status ValidateResumeGameRequest(const v2::ResumeGameRequest* req);
grpc::Status ValidateStopGameRequest(const v2::StopGameRequest* req);
grpc::Status ValidateGetMonitoredGameRequest(const v2::GetMonitoredGameRequest* req);
grpc::Status ValidateGetLayoutStateRequest(const v2::GetLayoutStateRequest* req);
grpc::Status ValidateListSaveHistoryRequest(const v2::ListSaveHistoryRequest* req);
grpc::Status ValidateCreateSnapshotRequest(const v2::CreateSnapshotRequest* req);
// Also refuses a destination_path that is not absolute and clean, or that is "/", `home` or an
// ancestor of `home`: the restore moves the destination aside, so it must name the save itself.
// And one holding a name restores keep for their temporary copies. Each rule holds for the path as
// spelled and as it leads (its folders resolved through links, its last element not: the swap
// moves a link there aside), against `home` as spelled and resolved; messages quote the spelling.
// Reads the file system.
grpc::Status ValidateRestoreSnapshotRequest(const v2::RestoreSnapshotRequest* req, std::string_view home);

// A place on disk that a restore into a folder the user chose must keep clear of: a monitored
// game's folder or a tracked save.
struct GuardedPath {
  std::string path;
  int64_t game_id = 0;
  std::string game_name;
};

// The folders and save paths of `games`.
std::vector<GuardedPath> GuardedPathsOf(const std::vector<v2::MonitoredGame>& games);

// A restore into a folder the user chose must not replace, hold or land inside a monitored game's
// folder or a tracked save: INVALID_ARGUMENT naming the game when `dest` is, contains or lies
// inside one of them. Paths are compared as spelled and as they lead (the destination's folders
// and the whole guarded path resolved through links; the parts that do not exist yet appended
// as written), and files by device and inode (the destination and each of its existing folders
// against each guarded path and its folders), so neither links nor bind mounts hide one.
grpc::Status CheckCustomDestination(std::string_view dest, const std::vector<GuardedPath>& guarded);
grpc::Status CheckCustomDestination(std::string_view dest, const std::vector<v2::MonitoredGame>& games);
grpc::Status ValidateGetOperationRequest(const v2::GetOperationRequest* req);
grpc::Status ValidateDeleteSaveHistoryItemRequest(const v2::DeleteSaveHistoryItemRequest* req);
grpc::Status ValidateRefreshSaveHistoryRequest(const v2::RefreshSaveHistoryRequest* req);
grpc::Status ValidateRefreshCatalogRequest(const v2::RefreshCatalogRequest* req);

}  // namespace vn::rpc
