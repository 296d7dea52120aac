// Test support: a fake service on a private socket and a runner for the real vn binary.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "rpc/server.h"

namespace vn::ipc {
class Listener;
}

namespace vn::vncli::testing {

namespace v2 = client::v2;

// Answers with canned replies; a status put in `fail` under a call's name answers that call instead.
class FakeVarnel : public rpc::UnimplementedVarnelServer {
 public:
  grpc::Status Shutdown(grpc::ServerContext*, const v2::ShutdownRequest* r, v2::ShutdownResponse*) override;
  grpc::Status GetStatus(grpc::ServerContext*, const v2::GetStatusRequest*, v2::GetStatusResponse* r) override;
  grpc::Status Login(grpc::ServerContext*, const v2::LoginRequest* r, v2::LoginResponse* out) override;
  grpc::Status GetAuthStatus(grpc::ServerContext*, const v2::GetAuthStatusRequest*,
                             v2::GetAuthStatusResponse* out) override;
  grpc::Status CreateLoginAction(grpc::ServerContext*, const v2::CreateLoginActionRequest* r,
                                 v2::CreateLoginActionResponse* out) override;
  grpc::Status GetLoginAction(grpc::ServerContext*, const v2::GetLoginActionRequest* r,
                              v2::GetLoginActionResponse* out) override;
  grpc::Status ConsumeLoginAction(grpc::ServerContext*, const v2::ConsumeLoginActionRequest* r,
                                  v2::ConsumeLoginActionResponse* out) override;
  grpc::Status ListCatalogGames(grpc::ServerContext*, const v2::ListCatalogGamesRequest* r,
                                v2::ListCatalogGamesResponse* out) override;
  grpc::Status GetCatalogGame(grpc::ServerContext*, const v2::GetCatalogGameRequest* r,
                              v2::GetCatalogGameResponse* out) override;
  grpc::Status MonitorGame(grpc::ServerContext*, const v2::MonitorGameRequest* r,
                           v2::MonitorGameResponse* out) override;
  grpc::Status ListMonitoredGames(grpc::ServerContext*, const v2::ListMonitoredGamesRequest*,
                                  v2::ListMonitoredGamesResponse* out) override;
  grpc::Status GetMonitoredGame(grpc::ServerContext*, const v2::GetMonitoredGameRequest* r,
                                v2::GetMonitoredGameResponse* out) override;
  grpc::Status StopGame(grpc::ServerContext*, const v2::StopGameRequest* r, v2::StopGameResponse*) override;
  grpc::Status ListSaveHistory(grpc::ServerContext*, const v2::ListSaveHistoryRequest* r,
                               v2::ListSaveHistoryResponse* out) override;
  grpc::Status CreateSnapshot(grpc::ServerContext*, const v2::CreateSnapshotRequest* r, v2::Operation* out) override;
  grpc::Status RestoreSnapshot(grpc::ServerContext*, const v2::RestoreSnapshotRequest* r, v2::Operation* out) override;
  grpc::Status GetOperation(grpc::ServerContext*, const v2::GetOperationRequest* r, v2::Operation* out) override;

  std::mutex mu;
  std::map<std::string, grpc::Status> fail;
  std::set<std::string> held;  // calls that wait until the client cancels them
  v2::GetStatusResponse status;
  std::deque<v2::GetStatusResponse> statuses;  // served first, one per call; then `status`
  v2::AuthState auth;
  v2::CreateLoginActionResponse login_action;
  v2::CreateLoginActionRequest login_action_request;
  v2::LoginActionStatus login_action_status = v2::LOGIN_ACTION_STATUS_AUTHED;
  v2::ListCatalogGamesResponse catalog;
  std::map<int64_t, v2::CatalogGameDetail> catalog_games;
  v2::ListMonitoredGamesResponse games;
  std::map<std::string, v2::ListSaveHistoryResponse> history;  // by save id
  std::deque<v2::Operation> operations;  // GetOperation answers in turn; the last one repeats
  // What the calls received.
  std::vector<std::string> calls;
  std::vector<std::string> cancelled;  // held calls, once the client gave up on them
  v2::LoginRequest login;
  v2::MonitorGameRequest monitor;
  v2::RestoreSnapshotRequest restore;
  std::vector<v2::ListSaveHistoryRequest> history_requests;

 private:
  bool Failing(const std::string& call, grpc::Status* st);
  void WaitIfHeld(grpc::ServerContext* ctx, const std::string& call);
};

// The fake serving on a socket in a temporary folder (VN_IPC_PATH points there for vn).
class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeVarnel& impl() { return impl_; }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_{"vn-cmd"};
  std::string socket_;
  FakeVarnel impl_;
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::thread serving_;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs `binary` with `args` and the environment `env` ("K=V"; nothing else is inherited but PATH
// when `env` does not set it) and waits for it.
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env);

}  // namespace vn::vncli::testing
