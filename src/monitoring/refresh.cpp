// The engine's side of refreshes: the save-history refreshes it queues on its refresh worker
// (refreshworker.h), the catalog refresh of one game that the worker calls back, and the catalog
// batch over every game.
#include "base/format.h"
#include "base/log.h"
#include "monitoring/catalogcache.h"
#include "monitoring/monitoring.h"

namespace vn::monitoring {

// ---- save history ----

void Monitoring::EnqueueRefresh(int64_t gameID, const std::string& trigger) { refresher_.Enqueue(gameID, trigger); }

// The loop runs on its own task, so the caller never waits. Each enqueue waits for room in the
// queue instead of being dropped when it is full, and the loop stops once the context ends.
// Without a monitoring context nothing is queued.
void Monitoring::enqueueAllMonitoredGamesAsync(const std::string& trigger) {
  auto ctx = monitoringContext();
  if (!ctx) return;
  runSafe("monitoring-refresh-all", [this, ctx = *ctx, trigger] {
    // The ids are taken when the task runs, so games added after that are not part of this pass.
    const std::vector<int64_t> ids = table_.GameIDs();
    for (int64_t id : ids) {
      if (ctx.Err()) return;
      refresher_.EnqueueBlocking(ctx, id, trigger);
    }
  });
}

Error Monitoring::RefreshSaveHistory(const Context& ctx, std::optional<int64_t> gameID) {
  (void)ctx;
  // For one game the refresh is queued without blocking and may be dropped on a full queue.
  // Without a game, every monitored game is queued asynchronously. ctx is unused.
  if (gameID) {
    if (!table_.Contains(*gameID)) return ErrNotMonitored;
    EnqueueRefresh(*gameID, "manual_rpc");
    return kOk;
  }
  enqueueAllMonitoredGamesAsync("manual_rpc");
  return kOk;
}

// ---- catalog ----

Error Monitoring::RefreshCatalog(const Context& ctx, std::optional<int64_t> gameID, const std::string& trigger) {
  (void)ctx;
  if (gameID) {
    {
      std::shared_lock lock(table_.mu);
      // Skipped games, stored but not built at start, are accepted too, because their catalog
      // refresh is their retry.
      if (!table_.ContainsLocked(*gameID) && !table_.IsSkippedLocked(*gameID)) return ErrCatalogGameNotMonitored;
    }
    refresher_.EnqueueCatalog(*gameID, trigger);
    return kOk;
  }
  // Without a game id, a batch is deferred while the backend is offline and started at once
  // otherwise.
  if (retry_.BackendOffline()) {
    // Every read would fail now: the batch runs once the backend answers again.
    retry_.DeferBatch(trigger);
    return kOk;
  }
  enqueueCatalogBatch(trigger);
  return kOk;
}

void Monitoring::enqueueCatalogBatch(const std::string& trigger) {
  auto ctx = monitoringContext();
  if (!ctx) return;
  runSafe("monitoring-catalog-batch", [this, ctx = *ctx, trigger] {
    // Stored games that the start could not build come first: this is their retry.
    if (Error err = retrySkippedGames(ctx)) {
      if (ctx.Err()) return;
      Log().Warn("monitoring: catalog refresh batch short-circuit (auth required)", {F("trigger", trigger)});
      saveLayoutAndLocationCaches();
      Log().Info("monitoring: catalog refresh batch end", {F("trigger", trigger)});
      return;
    }
    const std::vector<int64_t> ids = table_.GameIDs();
    Log().Info("monitoring: catalog refresh batch start", {F("game_count", ids.size()), F("trigger", trigger)});
    for (int64_t id : ids) {
      if (ctx.Err()) return;
      // A false mark means a catalog refresh of this game is queued or running; the mark asks that
      // one to run again, so the batch moves on.
      if (!cache_->markCatalogInflight(id)) continue;
      bool authRequired = false;
      // Repeats while completeCatalogRefresh reports the game was asked for again meanwhile, in
      // the same way as the worker's Run. authRequired collects across those reruns.
      do {
        Error err = refreshCatalogOne(ctx, id, trigger);
        authRequired |= Is(err, restapi::ErrAuthRequired);
      } while (cache_->completeCatalogRefresh(id));
      // Stops the remaining games, since each would meet the same auth failure. The caches are
      // still saved below.
      if (authRequired) {
        Log().Warn("monitoring: catalog refresh batch short-circuit (auth required)", {F("trigger", trigger)});
        break;
      }
    }
    saveLayoutAndLocationCaches();
    Log().Info("monitoring: catalog refresh batch end", {F("trigger", trigger)});
  });
}

namespace {

// A layout version to move to, when the game follows the catalog on both sides.
std::optional<int32_t> ShouldAutoSwap(const openapi::GameSaveLocation* match, const store::MonitoredGame& rec) {
  // A swap needs canonical location and layout references and a catalog layout id; anything else
  // gives no swap.
  if (match == nullptr || rec.MonitoredLocationID.Kind != "canonical" || rec.LayoutRef.Kind != "canonical" ||
      !match->SaveLayoutId) {
    return std::nullopt;
  }
  if (*match->SaveLayoutId != rec.LayoutRef.ID) {
    Log().Warn("monitoring: catalog refresh: primary_layout_mismatch",
               {F("game_id", rec.GameID), F("layout_ref_id", rec.LayoutRef.ID),
                F("matched_layout_id", *match->SaveLayoutId)});
    return std::nullopt;
  }
  // Only a higher catalog version moves the game: catalog 5 against ref 3 gives 5. Equal gives
  // nothing, and lower is logged as an anomaly.
  if (match->SaveLayoutVersion > rec.LayoutRef.Version) return match->SaveLayoutVersion;
  if (match->SaveLayoutVersion < rec.LayoutRef.Version) {
    Log().Warn("monitoring: catalog refresh: version_anomaly",
               {F("game_id", rec.GameID), F("catalog_version", match->SaveLayoutVersion),
                F("layout_ref_version", rec.LayoutRef.Version)});
  }
  return std::nullopt;
}

}  // namespace

Error Monitoring::refreshCatalogOne(const Context& ctx, int64_t gameID, const std::string& trigger) {
  // An ended context returns its error before any lock or read.
  if (Error err = ctx.Err()) return err;
  store::MonitoredGame rec;
  bool skipped = false;
  {
    std::shared_lock lock(table_.mu);
    if (auto g = table_.FindGameLocked(gameID)) {
      // The record is copied under the shared lock, which is released before the backend read.
      rec = g->gameMeta;
    } else if (table_.IsSkippedLocked(gameID)) {
      skipped = true;
    } else {
      // A game that is neither monitored nor skipped needs nothing, so the call succeeds.
      return kOk;
    }
  }
  if (skipped) {
    // A stored game that the start could not build: this refresh is its retry.
    auto stored = table_.FindSkipped(gameID);
    // The game may have left the skipped set since the check above, so a miss is not an error.
    if (!stored) return kOk;
    auto r = reprimeGame(ctx, stored->record, stored->last_checks);
    // Only auth-required failures are returned, so a batch can stop; any other failure ends this
    // call as a success.
    if (!r) return Is(r.error(), restapi::ErrAuthRequired) ? r.error() : kOk;
    startBuiltGame(gameID);
    reportWatchGauges();
    return kOk;
  }
  // A record with neither a layout kind nor a location kind has nothing to compare with the
  // catalog.
  if (rec.LayoutRef.Kind.empty() && rec.MonitoredLocationID.Kind.empty()) return kOk;
  Log().Info("monitoring: catalog refresh start", {F("game_id", gameID), F("trigger", trigger)});
  auto detail = client_ ? client_->GetGame(ctx, gameID)
                        : Result<openapi::GameDetail>(Fail(Error::New("monitoring: no backend client")));
  // Auth failures are returned and other read failures are logged and swallowed, so a batch goes
  // on to the next game.
  if (!detail) {
    if (Is(detail.error(), restapi::ErrAuthRequired)) {
      Log().Warn("monitoring: catalog refresh: auth required",
                 {Err(detail.error()), F("game_id", gameID), F("trigger", trigger)});
      return detail.error();
    }
    Log().Warn("monitoring: catalog refresh: read failed; skip game",
               {Err(detail.error()), F("game_id", gameID), F("trigger", trigger)});
    return kOk;
  }

  // The catalog location that matches the game's, and the game's template.
  const openapi::GameSaveLocation* match = nullptr;
  std::string tmpl;
  const auto& ref = rec.MonitoredLocationID;
  // Local and proposal locations take their template from lookupLocationTemplate, and canonical
  // ones from the matching catalog location. Any other kind leaves tmpl empty and match null.
  if (ref.Kind == "local") {
    auto [t, found] = lookupLocationTemplate(ref);
    if (found) {
      tmpl = t;
    } else {
      Log().Warn("monitoring: catalog refresh: local location not found in state; skip path recompute",
                 {F("game_id", gameID), F("local_uuid", ref.UUID)});
    }
  } else if (ref.Kind == "proposal") {
    auto [t, found] = lookupLocationTemplate(ref);
    if (found) {
      tmpl = t;
    } else {
      Log().Warn("monitoring: catalog refresh: proposal location not cached; skip path recompute",
                 {F("game_id", gameID), F("location_id", ref.ID)});
    }
  } else if (ref.Kind == "canonical") {
    if (detail->SaveLocations) {
      for (const auto& loc : *detail->SaveLocations) {
        if (loc.LocationId && *loc.LocationId == ref.ID) {
          match = &loc;
          break;
        }
      }
    }
    if (match != nullptr) {
      tmpl = TemplateOf(match->Path);
    } else {
      Log().Warn("monitoring: catalog refresh: location_not_found_in_catalog",
                 {F("game_id", gameID), F("location_id", ref.ID)});
    }
  }
  // Only a canonical match is written to the location cache.
  if (match != nullptr) {
    PutCatalogLocation(st_.get(), gameID, *match, "monitoring: catalog refresh: layout cache marshal failed; skip hydrate");
  }
  auto swap = ShouldAutoSwap(match, rec);
  MonitoredPathResult path = computeMonitoredPath(tmpl, &*detail, rec);
  // Without a newer layout version and without a changed path there is nothing to persist.
  if (!swap && !path.Changed) {
    Log().Info("monitoring: catalog refresh: no-op", {F("game_id", gameID), F("trigger", trigger)});
    return kOk;
  }
  MonitorSpec spec;
  // A swap pins the same layout id at the new version, while no swap leaves spec empty for a
  // path-only update. In both cases MonitorGame gets the detail already read.
  if (swap) {
    LayoutSpec l;
    l.Variant = "use";
    l.Use = store::LayoutRef{"canonical", rec.LayoutRef.ID, *swap};
    spec.Layout = l;
  }
  auto res = MonitorGame(ctx, gameID, spec, &*detail);
  if (!res) {
    Log().Warn(swap ? "monitoring: catalog refresh: orchestrator swap failed"
                    : "monitoring: catalog refresh: orchestrator path-only failed",
               {Err(res.error()), F("game_id", gameID), F("trigger", trigger)});
    // A failed update is logged and counted as done, so a batch is not stopped by it.
    return kOk;
  }
  if (swap) {
    Log().Info("monitoring: catalog refresh: persisted", {F("game_id", gameID), F("trigger", trigger), F("swap", true),
                                                          F("new_version", *swap), F("new_path", res->MonitoredPath)});
  } else {
    Log().Info("monitoring: catalog refresh: persisted", {F("game_id", gameID), F("trigger", trigger),
                                                          F("path_changed", true), F("new_path", res->MonitoredPath)});
  }
  return kOk;
}

}  // namespace vn::monitoring
