/*
 * Converts between the service's protobuf messages and the monitoring engine's types, and exposes
 * a monitoring::Monitoring instance (m_) to RPC handlers through MonitoringAdapter. Requests pass
 * through the *FromProto converters, which reject a missing spec, path or unset variant with an
 * invalid-argument error, before reaching m_. Results come back through the *ToProto converters,
 * and game views gain history counts from m_'s cached save history. Failures from m_ go through
 * mapMonitoringError, which leaves layout validation errors unchanged and gives every other error
 * a client code, falling back to internal. Pause and resume re-read the game after the change, so
 * callers get its new state.
 */
#include "monitoringadapter.h"

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "monitoring/layoutvalidate/validation_error.h"
#include "monitoring/spec.h"
#include "protocol/fill.h"
#include "protocol/enums.h"
#include "rpc/errors.h"
#include "rpc/savepath.h"
#include "store/document.h"

namespace vn::service {

namespace {

// Tags msg with ERROR_CODE_INVALID_ARGUMENT; the spec converters below use it to reject malformed
// client input.
Error invalidArgument(std::string msg) { return rpc::NewCodedError(pb::ERROR_CODE_INVALID_ARGUMENT, std::move(msg)); }

// Copies a repeated protobuf field into a std::vector, so the monitoring specs hold their own data
// and no views into the request message.
template <typename T>
std::vector<T> copyList(const google::protobuf::RepeatedField<T>& in) {
  return {in.begin(), in.end()};
}
// Overload for string lists, which protobuf stores as RepeatedPtrField rather than RepeatedField.
std::vector<std::string> copyList(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

// The location details a state shows for a local location or a proposal.
template <typename Loc>
void fillLocationDetails(const Loc& loc, pb::MonitoredGameState* out) {
  // A path that pathToProto can't convert is left unset; the rest of the state is still filled.
  if (auto path = pathToProto(loc.Path)) *out->mutable_path() = std::move(*path);
  // Platform and CompatibleLayoutIDs are optional; when either is absent, its repeated field in
  // the message stays empty.
  if (loc.Platform) {
    for (const auto& p : *loc.Platform) out->add_platform(p);
  }
  out->set_debounce_seconds(loc.DebounceSeconds);
  if (loc.CompatibleLayoutIDs) {
    for (int64_t id : *loc.CompatibleLayoutIDs) out->add_compatible_layout_ids(id);
  }
}

}  // namespace

// ---- conversions ----

Result<openapi::GameSaveLocationPath> pathFromProto(const pb::GameSaveLocationPath* path) {
  // A null pointer means the caller's message had no path, and it is rejected with the same
  // SLOC001 tag as an empty oneof.
  if (path == nullptr) return Fail(invalidArgument("path: SLOC001 path is required"));
  openapi::GameSaveLocationPath out;
  // Exactly one member of out is set, matching the oneof case; the others stay empty.
  switch (path->path_case()) {
    case pb::GameSaveLocationPath::kFile:
      out.File = path->file();
      break;
    case pb::GameSaveLocationPath::kDir:
      out.Dir = path->dir();
      break;
    case pb::GameSaveLocationPath::kFiles:
      // The optional must hold a value before FromGameSaveLocationPathFiles0 can fill it in place;
      // the kDirs branch does the same.
      out.Files.emplace();
      if (Error err = out.Files->FromGameSaveLocationPathFiles0(path->files())) {
        return Fail(Errorf("monitoring_adapter: pathFromProto: encode files: %w", err));
      }
      break;
    case pb::GameSaveLocationPath::kDirs:
      out.Dirs.emplace();
      if (Error err = out.Dirs->FromGameSaveLocationPathDirs0(path->dirs())) {
        return Fail(Errorf("monitoring_adapter: pathFromProto: encode dirs: %w", err));
      }
      break;
    case pb::GameSaveLocationPath::PATH_NOT_SET:
      return Fail(invalidArgument("path: SLOC001 path must set exactly one of file, dir, files, dirs"));
  }
  return out;
}

// Converts through the backend save-path form; returns nullopt whenever FillSavePath reports that
// it could not fill the message.
std::optional<pb::GameSaveLocationPath> pathToProto(const openapi::GameSaveLocationPath& path) {
  pb::GameSaveLocationPath out;
  if (!protocol::FillSavePath(rpc::BackendSavePathOf(path), &out)) return std::nullopt;
  return out;
}

// Drops pairs with an empty key or value and gathers repeated keys in request order. For example,
// (a,x), (a,y), (b,"") gives {a: [x, y]}.
std::map<std::string, std::vector<std::string>> expansionOverridesFromProto(
    const google::protobuf::RepeatedPtrField<pb::ExpansionOverride>& in) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& o : in) {
    if (o.key().empty() || o.value().empty()) continue;
    out[o.key()].push_back(o.value());
  }
  return out;
}

// Emits one ExpansionOverride per value, in key order, because the map is sorted. A nullopt map
// adds nothing, and empty keys or values are skipped just as expansionOverridesFromProto skips
// them.
void expansionOverridesToProto(const std::optional<std::map<std::string, std::vector<std::string>>>& in,
                               google::protobuf::RepeatedPtrField<pb::ExpansionOverride>* out) {
  if (!in) return;
  for (const auto& [key, values] : *in) {
    if (key.empty()) continue;
    for (const auto& v : values) {
      if (v.empty()) continue;
      auto* o = out->Add();
      o->set_key(key);
      o->set_value(v);
    }
  }
}

// Each variant sets the Variant string together with its matching member; the engine reads both.
Result<monitoring::LocationSpec> monitorLocationSpecFromProto(const pb::MonitorLocationSpec* loc) {
  if (loc == nullptr) return Fail(invalidArgument("location spec is nil"));
  monitoring::LocationSpec out;
  switch (loc->variant_case()) {
    case pb::MonitorLocationSpec::kUse: {
      const auto& u = loc->use();
      out.Variant = "use";
      out.Use = store::LocationRef{u.kind(), u.id(), u.uuid()};
      break;
    }
    case pb::MonitorLocationSpec::kCreateLocal: {
      const auto& c = loc->create_local();
      // A missing path is passed on as nullptr, so pathFromProto produces the SLOC001 error.
      auto path = pathFromProto(c.has_path() ? &c.path() : nullptr);
      if (!path) return Fail(path.error());
      out.Variant = "create_local";
      out.CreateLocal = monitoring::LocalLocationSpec{std::move(*path), copyList(c.platform()), c.debounce_seconds(),
                                                      copyList(c.compatible_layout_ids())};
      break;
    }
    case pb::MonitorLocationSpec::kPublishLocal:
      out.Variant = "publish_local";
      out.PublishLocal = monitoring::PublishLocalSpec{loc->publish_local().local_uuid()};
      break;
    case pb::MonitorLocationSpec::VARIANT_NOT_SET:
      return Fail(invalidArgument("location.variant must be set"));
  }
  // ResolvedPath and the overrides are copied after the switch, whichever variant was chosen.
  out.ResolvedPath = loc->resolved_path();
  out.ExpansionOverrides = expansionOverridesFromProto(loc->expansion_overrides());
  return out;
}

Result<monitoring::LayoutSpec> monitorLayoutSpecFromProto(const pb::MonitorLayoutSpec* layout) {
  if (layout == nullptr) return Fail(invalidArgument("layout spec is nil"));
  monitoring::LayoutSpec out;
  switch (layout->variant_case()) {
    case pb::MonitorLayoutSpec::kUse: {
      const auto& u = layout->use();
      out.Variant = "use";
      out.Use = store::LayoutRef{u.kind(), u.id(), u.version()};
      break;
    }
    case pb::MonitorLayoutSpec::kCreateProposal: {
      const auto& c = layout->create_proposal();
      monitoring::CreateProposalReq req;
      req.Name = c.name();
      req.Body = c.body();
      // The fork origin fields are copied only when present, so an absent value stays unset and is
      // not turned into zero.
      if (c.has_forked_from_layout_id()) req.ForkedFromLayoutID = c.forked_from_layout_id();
      if (c.has_forked_from_layout_version()) req.ForkedFromLayoutVersion = c.forked_from_layout_version();
      out.Variant = "create_proposal";
      out.CreateProposal = std::move(req);
      break;
    }
    case pb::MonitorLayoutSpec::kFork:
      out.Variant = "fork";
      out.Fork = monitoring::ForkSpec{layout->fork().name()};
      break;
    case pb::MonitorLayoutSpec::VARIANT_NOT_SET:
      return Fail(invalidArgument("layout.variant must be set"));
  }
  return out;
}

// ForceRescan is always true. A null spec is not an error: it yields a spec with no location or
// layout, and each part is converted only when the message has it.
Result<monitoring::MonitorSpec> monitorSpecFromProto(const pb::MonitorSpec* spec) {
  monitoring::MonitorSpec out;
  out.ForceRescan = true;
  if (spec == nullptr) return out;
  if (spec->has_location()) {
    auto loc = monitorLocationSpecFromProto(&spec->location());
    if (!loc) return Fail(loc.error());
    out.Location = std::move(*loc);
  }
  if (spec->has_layout()) {
    auto layout = monitorLayoutSpecFromProto(&spec->layout());
    if (!layout) return Fail(layout.error());
    out.Layout = std::move(*layout);
  }
  return out;
}

pb::LayoutStatus layoutStatusToProto(const std::string& status) { return protocol::LayoutStatusFromText(status); }

pb::MonitoringState monitoringStateToProto(bool paused) {
  return paused ? pb::MONITORING_STATE_PAUSED : pb::MONITORING_STATE_ACTIVE;
}

// Any other text, including an empty string, maps to ROOT_HEALTH_UNSPECIFIED.
pb::RootHealth rootHealthToProto(const std::string& health) {
  if (health == "ok") return pb::ROOT_HEALTH_OK;
  if (health == "missing") return pb::ROOT_HEALTH_MISSING;
  return pb::ROOT_HEALTH_UNSPECIFIED;
}

// A null record gives a default state with every field empty.
pb::MonitoredGameState monitoredGameToStateProto(monitoring::Monitoring& m, const store::MonitoredGame* rec) {
  pb::MonitoredGameState out;
  if (rec == nullptr) return out;
  out.set_game_id(rec->GameID);
  out.set_layout_source(rec->LayoutRef.Kind);
  out.set_layout_id(rec->LayoutRef.ID);
  out.set_layout_version(rec->LayoutRef.Version);
  const store::LocationRef& loc = rec->MonitoredLocationID;
  out.set_location_kind(loc.Kind);
  out.set_location_id(loc.ID);
  out.set_location_uuid(loc.UUID);
  out.set_monitored_path(rec->MonitoredPath);
  out.set_status(layoutStatusToProto(rec->Status));
  expansionOverridesToProto(rec->ExpansionOverrides, out.mutable_expansion_overrides());

  // The layout body is looked up only for records that have a layout kind. A missing cache or
  // cache entry leaves body unset.
  if (!rec->LayoutRef.Kind.empty()) {
    if (store::LayoutCache* layouts = m.LayoutCache()) {
      if (auto body = layouts->Get(rec->LayoutRef)) out.set_body(std::move(*body));
    }
  }
  // Local locations are found by UUID among m's local locations, and proposals by their full
  // reference in the location cache. Any other kind gets no path, platform or debounce details.
  if (loc.Kind == "local") {
    if (auto local = m.LookupLocalLocation(loc.UUID)) fillLocationDetails(*local, &out);
  } else if (loc.Kind == "proposal") {
    if (store::LocationCache* locations = m.LocationCache()) {
      if (auto entry = locations->Get(loc)) fillLocationDetails(*entry, &out);
    }
  }
  return out;
}

// Every save in the view is reported as monitored. The game-level name_extraction_failed is true
// if at least one save failed, and save_count equals the number of saves added.
pb::MonitoredGame monitoredGameToProto(const monitoring::MonitoredGameView& view) {
  pb::MonitoredGame out;
  out.set_game_id(view.GameID);
  out.set_game_name(view.GameName);
  out.set_monitored_location(view.MonitoredPath);
  out.set_layout_source(view.LayoutSource);
  out.set_monitoring_state(monitoringStateToProto(view.Paused));
  out.set_root_health(rootHealthToProto(view.RootHealth));
  bool nameFailed = false;
  for (const auto& s : view.Saves) {
    auto* info = out.add_saves();
    info->set_save_id(s.SaveID);
    info->set_save_name(s.SaveName);
    info->set_is_monitored(true);
    info->set_name_extraction_failed(s.NameExtractionFailed);
    info->set_monitored_location(s.Path);
    nameFailed = nameFailed || s.NameExtractionFailed;
  }
  out.set_save_count(out.saves_size());
  out.set_name_extraction_failed(nameFailed);
  return out;
}

// Each hook captures m by reference, so the returned hooks must not be used after m is destroyed.
restore::EngineHooks restoreEngineHooks(monitoring::Monitoring& m) {
  restore::EngineHooks h;
  h.RootHealth = [&m](int64_t g, const std::string& s) { return m.RootHealth(g, s); };
  h.AddInProgress = [&m](int64_t g, const std::string& s) { m.AddRestoreInProgress(g, s); };
  h.RemoveInProgress = [&m](int64_t g, const std::string& s) { m.RemoveRestoreInProgress(g, s); };
  h.PauseRoot = [&m](int64_t g, const std::string& s) { return m.PauseRootForRestore(g, s); };
  h.ResumeRoot = [&m](int64_t g, const std::string& s) { return m.ResumeRootForRestore(g, s); };
  return h;
}

void enrichMonitoredGameFromCache(const std::vector<monitoring::HistoryEntryPtr>& entries, pb::MonitoredGame* game) {
  protocol::FillHistoryCounts(entries, game);
}

// An empty error stays empty, so callers can map the result of any call without checking it first.
Error mapMonitoringError(const Error& err) {
  if (!err) return {};
  // Validation errors are returned as they are, keeping their own type and details for the client.
  if (As<layoutvalidate::ValidationError>(err) != nullptr) return err;
  auto code = static_cast<pb::ErrorCode>(monitoring::ClientErrorCode(err));
  // Errors the monitoring layer gives no client code become INTERNAL.
  if (code == pb::ERROR_CODE_UNSPECIFIED) code = pb::ERROR_CODE_INTERNAL;
  return rpc::NewCodedError(code, err.Text());
}

// ---- the adapter ----

Result<pb::DeleteSaveHistoryItemResponse> MonitoringAdapter::DeleteSaveHistoryItem(
    const Context& ctx, const pb::DeleteSaveHistoryItemRequest& req) {
  // The game is looked up before the delete, while the history entry can still be resolved.
  const int64_t gameID = m_.GameIDForHistoryID(req.history_id());
  if (Error err = m_.DeleteSaveHistoryItem(ctx, req.history_id())) {
    // A deletion is an operation on the backend: its kinds (away, no such entry) keep their code.
    if (monitoring::ClientErrorCode(err) == pb::ERROR_CODE_UNSPECIFIED) {
      // Errors with no monitoring client code take their code from the operation error instead of
      // becoming INTERNAL.
      return Fail(rpc::NewCodedError(rpc::OperationErrorCode(err), err.Text()));
    }
    return Fail(mapMonitoringError(err));
  }
  // A zero game ID is treated as "no game", so no refresh is queued.
  if (gameID != 0) m_.EnqueueRefresh(gameID, "delete");
  return pb::DeleteSaveHistoryItemResponse{};
}

Result<pb::GetLayoutStateResponse> MonitoringAdapter::GetLayoutState(const Context& ctx,
                                                                     const pb::GetLayoutStateRequest& req) {
  // On success the record is expanded with layout body and location details drawn from m_'s
  // caches.
  auto rec = m_.GetLayoutState(ctx, req.game_id());
  if (!rec) return Fail(mapMonitoringError(rec.error()));
  pb::GetLayoutStateResponse out;
  *out.mutable_state() = monitoredGameToStateProto(m_, &*rec);
  return out;
}

Result<pb::MonitoredGame> MonitoringAdapter::GetMonitoredGame(const Context& ctx, int64_t game_id) {
  auto view = m_.GetMonitoredGame(ctx, game_id);
  if (!view) return Fail(mapMonitoringError(view.error()));
  pb::MonitoredGame out = monitoredGameToProto(*view);
  // An empty save ID asks for the cached history of every save of the game.
  enrichMonitoredGameFromCache(m_.CachedSaveHistory(game_id, ""), &out);
  return out;
}

Result<std::vector<pb::MonitoredGame>> MonitoringAdapter::ListMonitoredGames(const Context&) {
  std::vector<pb::MonitoredGame> out;
  // The listing has no failure path; each game gets the same enrichment as GetMonitoredGame.
  for (const auto& view : m_.ListMonitoredGames()) {
    pb::MonitoredGame g = monitoredGameToProto(view);
    enrichMonitoredGameFromCache(m_.CachedSaveHistory(view.GameID, ""), &g);
    out.push_back(std::move(g));
  }
  return out;
}

Result<pb::ListSaveHistoryResponse> MonitoringAdapter::ListSaveHistory(const Context&,
                                                                       const pb::ListSaveHistoryRequest& req) {
  pb::ListSaveHistoryResponse out;
  // Each cached entry is copied by value into the response.
  for (const auto& e : m_.CachedSaveHistory(req.game_id(), req.save_id())) *out.add_entries() = *e;
  return out;
}

Result<pb::MonitorGameResponse> MonitoringAdapter::MonitorGame(const Context& ctx, const pb::MonitorGameRequest& req) {
  auto spec = monitorSpecFromProto(req.has_spec() ? &req.spec() : nullptr);
  if (!spec) return Fail(spec.error());
  auto rec = m_.MonitorGame(ctx, req.game_id(), *spec, nullptr);
  if (!rec) return Fail(mapMonitoringError(rec.error()));
  pb::MonitorGameResponse out;
  *out.mutable_state() = monitoredGameToStateProto(m_, &*rec);
  return out;
}

Result<pb::MonitoredGame> MonitoringAdapter::PauseGame(const Context& ctx, const pb::PauseGameRequest& req) {
  // After pausing, the game is fetched again so the response shows its paused state and current
  // saves.
  if (Error err = m_.PauseGame(req.game_id())) return Fail(mapMonitoringError(err));
  return GetMonitoredGame(ctx, req.game_id());
}

Error MonitoringAdapter::RefreshCatalog(const Context& ctx, std::optional<int64_t> game_id) {
  // Tags the catalog refresh with the reason "manual_rpc".
  return mapMonitoringError(m_.RefreshCatalog(ctx, game_id, "manual_rpc"));
}

Result<pb::RefreshSaveHistoryResponse> MonitoringAdapter::RefreshSaveHistory(
    const Context& ctx, const pb::RefreshSaveHistoryRequest& req) {
  std::optional<int64_t> gameID;
  // has_game_id tells an absent game ID apart from zero; an absent one is passed on as nullopt.
  if (req.has_game_id()) gameID = req.game_id();
  if (Error err = m_.RefreshSaveHistory(ctx, gameID)) return Fail(mapMonitoringError(err));
  return pb::RefreshSaveHistoryResponse{};
}

Result<std::string> MonitoringAdapter::ResolveDestinationForSave(int64_t game_id, const std::string& save_id) {
  auto dest = m_.ResolveDestinationForSave(game_id, save_id);
  if (!dest) return Fail(mapMonitoringError(dest.error()));
  return dest;
}

Result<pb::MonitoredGame> MonitoringAdapter::ResumeGame(const Context& ctx, const pb::ResumeGameRequest& req) {
  // As with PauseGame, the game is read again after resuming.
  if (Error err = m_.ResumeGame(req.game_id())) return Fail(mapMonitoringError(err));
  return GetMonitoredGame(ctx, req.game_id());
}

Result<snapshot::SnapshotRequest> MonitoringAdapter::SnapshotRequest(int64_t game_id, const std::string& save_id) {
  auto r = m_.SnapshotRequest(game_id, save_id);
  if (!r) return Fail(mapMonitoringError(r.error()));
  return r;
}

Error MonitoringAdapter::StopGame(const Context&, const pb::StopGameRequest& req) {
  return mapMonitoringError(m_.StopGame(req.game_id()));
}

void MonitoringAdapter::WarmCachesForCatalogGame(const catalog::CatalogGame& game) {
  m_.WarmCachesForCatalogGame(&game);
}

// Combines the paths of games known to m_ with those recorded in the state file.
Result<std::vector<rpc::GuardedPath>> MonitoringAdapter::ListGuardedPaths(const Context& ctx) {
  auto games = ListMonitoredGames(ctx);
  if (!games) return Fail(games.error());
  std::vector<rpc::GuardedPath> out = rpc::GuardedPathsOf(*games);
  // With no state directory set, only the games from m_ are returned.
  if (state_dir_.empty()) return out;
  // Read as it stands, past the store: a load would also recover or rewrite the file.
  const std::string state_path = path::Join(state_dir_, "state.json");
  auto data = ReadFile(state_path);
  if (!data) {
    // A missing state file is not an error; any other read failure is.
    if (Is(data.error(), ENOENT)) return out;
    return Fail(Errorf("read %s: %w", state_path, data.error()));
  }
  auto doc = store::UnmarshalDocument(*data);
  if (!doc) return Fail(Errorf("parse %s: %w", state_path, doc.error()));
  if (doc->MonitoredGames) {
    // Entries from the file are appended without checking for games already listed from m_.
    for (const auto& g : *doc->MonitoredGames) out.push_back({g.MonitoredPath, g.GameID, g.GameName});
  }
  return out;
}

void MonitoringAdapter::EnqueueSaveHistoryRefresh(const Context&, int64_t game_id) {
  // Queues a history refresh tagged "snapshot_complete".
  m_.EnqueueRefresh(game_id, "snapshot_complete");
}

}  // namespace vn::service
