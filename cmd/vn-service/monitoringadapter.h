// The monitoring engine as the RPC server and the event bridge reach it: protocol requests in,
// protocol records out, and the engine's errors turned into coded errors by a fixed table. The
// adapter keeps no state of its own; the engine and its caches lock for themselves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "monitoring/monitoring.h"
#include "restore/worker.h"
#include "rpc/service.h"

namespace vn::service {

namespace pb = ::vn::client::v2;

// ---- conversions ----

// The engine's MonitorSpec: a location side when `location` is present, a layout side when
// `layout` is, and ForceRescan always set. Failures are coded INVALID_ARGUMENT errors, except an
// encoding failure of a path, which stays uncoded.
Result<monitoring::MonitorSpec> monitorSpecFromProto(const pb::MonitorSpec* spec);
Result<monitoring::LocationSpec> monitorLocationSpecFromProto(const pb::MonitorLocationSpec* loc);
Result<monitoring::LayoutSpec> monitorLayoutSpecFromProto(const pb::MonitorLayoutSpec* layout);

// The backend's save-path union from the protocol's; files and dirs become JSON texts.
Result<openapi::GameSaveLocationPath> pathFromProto(const pb::GameSaveLocationPath* path);
// The protocol's path: the first non-empty of file, dir, files pattern, dirs pattern; none when
// nothing applies.
std::optional<pb::GameSaveLocationPath> pathToProto(const openapi::GameSaveLocationPath& path);

// Entries with an empty key or value are skipped; a key's values keep the order sent.
std::map<std::string, std::vector<std::string>> expansionOverridesFromProto(
    const google::protobuf::RepeatedPtrField<pb::ExpansionOverride>& in);
// Keys in byte order, one entry per non-empty value in stored order; empty keys skipped.
void expansionOverridesToProto(const std::optional<std::map<std::string, std::vector<std::string>>>& in,
                               google::protobuf::RepeatedPtrField<pb::ExpansionOverride>* out);

pb::LayoutStatus layoutStatusToProto(const std::string& status);
pb::MonitoringState monitoringStateToProto(bool paused);
pb::RootHealth rootHealthToProto(const std::string& health);

// A stored record as the protocol shows it: the layout body from the store's layout cache, and
// the location's path, platforms, debounce and compatible layouts for a local location (from the
// engine) or a proposal (from the store's location cache). An absent record gives an empty state.
pb::MonitoredGameState monitoredGameToStateProto(monitoring::Monitoring& m, const store::MonitoredGame* rec);

// An engine view as the protocol shows it, before the history enrichment.
pb::MonitoredGame monitoredGameToProto(const monitoring::MonitoredGameView& view);
// Completes `game` from its cached history entries: per-save counts and times, the saves that
// only the cloud holds (after the local ones, by name then id), the game's totals.
// The engine's operations as the restore worker calls them. A save's root health is its own: a
// missing sibling save does not stop its restore.
restore::EngineHooks restoreEngineHooks(monitoring::Monitoring& m);

void enrichMonitoredGameFromCache(const std::vector<monitoring::HistoryEntryPtr>& entries, pb::MonitoredGame* game);

// The engine's error as the RPC server answers it: a layout validation fault anywhere in the
// chain passes unchanged; otherwise a coded error whose code follows the engine's table (INTERNAL
// when no row matches) and whose text is the error's whole text. Success stays success.
Error mapMonitoringError(const Error& err);

// ---- the adapter ----

class MonitoringAdapter final : public rpc::MonitoringIface {
 public:
  // `state_dir` holds the state document, which lists every monitored game, built or not.
  explicit MonitoringAdapter(monitoring::Monitoring& m, std::string state_dir = "")
      : m_(m), state_dir_(std::move(state_dir)) {}

  Result<pb::DeleteSaveHistoryItemResponse> DeleteSaveHistoryItem(const Context& ctx,
                                                                  const pb::DeleteSaveHistoryItemRequest& req) override;
  Result<pb::GetLayoutStateResponse> GetLayoutState(const Context& ctx, const pb::GetLayoutStateRequest& req) override;
  // The event bridge uses this too.
  Result<pb::MonitoredGame> GetMonitoredGame(const Context& ctx, int64_t game_id) override;
  // Never fails.
  Result<std::vector<pb::MonitoredGame>> ListMonitoredGames(const Context& ctx) override;
  // Never fails and never asks the backend.
  Result<pb::ListSaveHistoryResponse> ListSaveHistory(const Context& ctx, const pb::ListSaveHistoryRequest& req) override;
  Result<pb::MonitorGameResponse> MonitorGame(const Context& ctx, const pb::MonitorGameRequest& req) override;
  Result<pb::MonitoredGame> PauseGame(const Context& ctx, const pb::PauseGameRequest& req) override;
  Error RefreshCatalog(const Context& ctx, std::optional<int64_t> game_id) override;
  Result<pb::RefreshSaveHistoryResponse> RefreshSaveHistory(const Context& ctx,
                                                            const pb::RefreshSaveHistoryRequest& req) override;
  Result<std::string> ResolveDestinationForSave(int64_t game_id, const std::string& save_id) override;
  Result<pb::MonitoredGame> ResumeGame(const Context& ctx, const pb::ResumeGameRequest& req) override;
  Result<snapshot::SnapshotRequest> SnapshotRequest(int64_t game_id, const std::string& save_id) override;
  Error StopGame(const Context& ctx, const pb::StopGameRequest& req) override;
  void WarmCachesForCatalogGame(const catalog::CatalogGame& game) override;
  // The engine's games and every game of the state document; fails when the document cannot be
  // read. Reads the file and changes nothing.
  Result<std::vector<rpc::GuardedPath>> ListGuardedPaths(const Context& ctx) override;

  // For the event bridge: queues a history refresh of the game after a snapshot; never waits.
  void EnqueueSaveHistoryRefresh(const Context& ctx, int64_t game_id);

 private:
  monitoring::Monitoring& m_;
  std::string state_dir_;
};

}  // namespace vn::service
