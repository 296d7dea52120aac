/*
 * Implements the refresh worker declared in refreshworker.h. Each enqueue call first claims the
 * game's in-flight mark in the history cache and only then puts a request on the channel; a
 * request that cannot be queued gives its mark back. Run takes one request at a time and repeats
 * it for as long as the cache's complete call reports that it was asked for again. A history read
 * numbers itself with the cache, asks the backend, and replaces the cached entries only through
 * if_monitored, under the engine's lock. It then emits events for the difference from what the
 * cache held before.
 */
#include "monitoring/refreshworker.h"

#include "base/format.h"
#include "base/log.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring {

RefreshWorker::RefreshWorker(Deps deps)
    : cache_(std::move(deps.cache)),
      client_(std::move(deps.client)),
      clock_(deps.clock ? *deps.clock : RealClock()),
      queue_(std::move(deps.queue)),
      if_monitored_(std::move(deps.if_monitored)),
      read_started_(std::move(deps.read_started)),
      read_done_(std::move(deps.read_done)),
      emit_(std::move(deps.emit)),
      refresh_catalog_(std::move(deps.refresh_catalog)) {}

void RefreshWorker::Enqueue(int64_t game_id, const std::string& trigger) {
  // False means a request for this game is already queued or running; holding the mark makes that
  // one run once more instead.
  if (!cache_->markInflight(game_id)) return;
  if (!queue_.TrySend({kRefreshSaveHistory, game_id, trigger})) {
    Log().Debug("monitoring: refresh queue full; drop", {F("game_id", game_id), F("trigger", trigger)});
    // Gives the mark back so that a later request is not refused.
    cache_->resetInflight(game_id);
  }
}

void RefreshWorker::EnqueueBlocking(const Context& ctx, int64_t game_id, const std::string& trigger) {
  if (!cache_->markInflight(game_id)) return;
  // Send fails only once ctx ends, and then the mark is given back.
  if (!queue_.Send(ctx, {kRefreshSaveHistory, game_id, trigger}).ok()) cache_->resetInflight(game_id);
}

void RefreshWorker::EnqueueCatalog(int64_t game_id, const std::string& trigger) {
  if (!cache_->markCatalogInflight(game_id)) return;
  if (!queue_.TrySend({kRefreshCatalog, game_id, trigger})) {
    Log().Debug("monitoring: catalog refresh queue full; drop", {F("game_id", game_id), F("trigger", trigger)});
    cache_->resetCatalogInflight(game_id);
  }
}

void RefreshWorker::Run(const Context& ctx) {
  for (;;) {
    auto req = queue_.Recv(ctx);
    if (!req) return;
    if (req->kind == kRefreshCatalog) {
      // The request is reused for each rerun, so a rerun keeps the first request's trigger.
      do {
        refresh_catalog_(ctx, req->gameID, req->trigger);
      } while (cache_->completeCatalogRefresh(req->gameID));
      continue;
    }
    do {
      RefreshHistory(ctx, *req);
    } while (cache_->completeRefresh(req->gameID));
  }
}

void RefreshWorker::RefreshHistory(const Context& ctx, const RefreshReq& req) {
  if (ctx.Err()) return;
  // A game that is not monitored, or that the cache does not take a refresh for, is not read; Run
  // still completes the refresh.
  if (!if_monitored_(req.gameID, nullptr) || !cache_->snapshotForRefresh(req.gameID)) return;
  (void)ReadHistory(ctx, req.gameID, req.trigger);
}

Result<std::vector<HistoryEntryPtr>> RefreshWorker::ReadHistory(const Context& ctx, int64_t game_id,
                                                                const std::string& trigger) {
  Log().Info("monitoring: save-history refresh start", {F("game_id", game_id), F("trigger", trigger)});
  // beginRead numbers this read, so replaceWithRead can refuse it if a read begun later has
  // already landed. mark is 0 without read_started.
  const uint64_t read = cache_->beginRead();
  const uint64_t mark = read_started_ ? read_started_() : 0;
  Result<std::vector<restapi::SaveHistoryItem>> items =
      client_ ? client_->ListSaveHistory(ctx, game_id)
              : Result<std::vector<restapi::SaveHistoryItem>>(Fail(Error::New("monitoring: no backend client")));
  if (!items) {
    Log().Warn("monitoring: save-history refresh failed; cache unchanged",
               {Err(items.error()), F("game_id", game_id), F("trigger", trigger)});
    return Fail(items.error());
  }
  auto entries = historyItemsToProtos(*items, clock_.Now());
  std::optional<HistoryCache::RefreshView> before;
  // If the game is not monitored the callback never runs, so the cache is not replaced and no
  // event is emitted; the read entries are still returned.
  if (!if_monitored_(game_id, [&] {
        before = cache_->replaceWithRead(game_id, entries, read);
        if (before && read_done_) read_done_(game_id, entries, mark);
      })) {
    return entries;
  }
  if (!before) {
    Log().Debug("monitoring: save-history read overtaken by a later one; cache unchanged",
                {F("game_id", game_id), F("trigger", trigger)});
    return entries;
  }
  // A cache never filled before gets one game-updated event and no event per entry.
  if (before->neverFilled) {
    Log().Info("monitoring: save-history refresh complete", {F("game_id", game_id), F("trigger", trigger),
                                                              F("entries", entries.size()), F("cold_start", true)});
    emit_({std::string(EventMonitoredGameUpdated), game_id, ""});
    return entries;
  }
  HistoryDiff d = diffHistoryEntries(before->entries, entries);
  Log().Info("monitoring: save-history refresh complete",
             {F("game_id", game_id), F("trigger", trigger), F("added", d.added.size()),
              F("updated", d.updated.size()), F("removed", d.removed.size()), F("cold_start", false)});
  // Added and updated entries each carry the entry in an updated event, while removed ones carry
  // only the history id. The game event follows only when the summary changed.
  for (const auto* list : {&d.added, &d.updated}) {
    for (const auto& e : *list) emit_({std::string(EventHistoryEntryUpdated), game_id, e->save_id(), 0, e});
  }
  for (const auto& e : d.removed) {
    emit_({std::string(EventHistoryEntryRemoved), game_id, e->save_id(), e->history_id()});
  }
  if (summaryChanged(before->entries, entries)) emit_({std::string(EventMonitoredGameUpdated), game_id, ""});
  return entries;
}

}  // namespace vn::monitoring
