// The retry of stored games that a start could not build (the backend was out of reach or too
// slow, or the catalog refused the game), and the catalog batch that waits for the backend to
// answer again after an outage.
#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"
#include "monitoring/monitoring.h"

namespace vn::monitoring {

void Monitoring::BackendAnswered() {
  if (backendOffline_.exchange(false)) (void)reprimeWake_.TrySend(true);
}

void Monitoring::skippedGameGoneLocked() {
  // Whether the backend is out of reach is known only from reads of stored games: with none left,
  // a catalog batch that waits for the backend has nothing to wait for (it copes with an outage
  // itself).
  if (table_.skippedGames.empty()) BackendAnswered();
}

void Monitoring::startReprimeRetry() {
  auto ctx = monitoringContext();
  if (!ctx) return;
  {
    std::unique_lock lock(table_.mu);
    if (reprimeRetryRunning_) return;
    reprimeRetryRunning_ = true;
  }
  runSafe("monitoring-reprime-retry", [this, ctx = *ctx] { runReprimeRetry(ctx); });
}

void Monitoring::runReprimeRetry(const Context& ctx) {
  Backoff backoff(reprimeRetryFirst_, reprimeRetryMax_);
  Timer timer = clock_.NewTimer(backoff.Next());
  bool done = false;
  Select sel;
  sel.Done(ctx, [&] { done = true; });
  sel.Timer(timer, [] {});
  // The backend answered someone after an outage: try now, and from the shortest pause again.
  sel.Recv(reprimeWake_, [&](bool) { backoff.Reset(); });
  for (;;) {
    sel.Wait();
    if (done) break;
    bool answered = false;
    (void)retrySkippedGames(ctx, &answered);
    answered |= !backendOffline_;
    std::optional<std::string> batch;
    size_t left;
    {
      std::unique_lock lock(table_.mu);
      if (answered && deferredBatch_) {
        batch = std::move(deferredBatch_);
        deferredBatch_.reset();
      }
      left = table_.skippedGames.size();
      if (left == 0 && !deferredBatch_) {
        reprimeRetryRunning_ = false;
        done = true;
      }
    }
    if (batch) {
      Log().Info("monitoring: backend answers again; running the catalog refresh batch", {F("trigger", *batch)});
      enqueueCatalogBatch(*batch);
    }
    if (done) return;
    const auto pause = backoff.Next();
    Log().Info("monitoring: stored games not built yet; retrying", {F("games", left), F("in", pause)});
    timer.Reset(pause);
  }
  std::unique_lock lock(table_.mu);
  reprimeRetryRunning_ = false;
}

}  // namespace vn::monitoring
