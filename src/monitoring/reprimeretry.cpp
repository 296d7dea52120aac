/*
 * Runs at most one retry task, which waits a growing pause, asks the engine to retry the skipped
 * stored games, and runs a parked catalog batch once the backend has answered. Start and Run share
 * running_ under mu_, so a Start made while a task runs does nothing. DeferBatch parks a trigger
 * and then starts the task. BackendAnswered clears backend_offline_ and posts to wake_ only if it
 * was set; the post ends the pause and resets the backoff. Run ends when its context ends, or when
 * no game is left and no batch waits, and it decides this under mu_.
 */
#include "monitoring/reprimeretry.h"

#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"

namespace vn::monitoring {

ReprimeRetry::ReprimeRetry(Clock& clock, std::chrono::nanoseconds first, std::chrono::nanoseconds max,
                           Callbacks callbacks)
    : clock_(clock), first_(first), max_(max), callbacks_(std::move(callbacks)) {}

void ReprimeRetry::BackendAnswered() {
  // exchange returns the old value, so only the first answer after an outage posts a wake. wake_
  // holds one value and TrySend drops any extra, so repeated calls never block.
  if (backend_offline_.exchange(false)) (void)wake_.TrySend(true);
}

void ReprimeRetry::SkippedGameGone(size_t games_left) {
  // Reuses BackendAnswered, so the task wakes only when an outage was recorded.
  if (games_left == 0) BackendAnswered();
}

void ReprimeRetry::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  // running_ is already true when the lock is released, so a Start that races this one returns
  // early. If the engine refuses the task, running_ is cleared so that a later Start can try
  // again.
  if (!callbacks_.start("monitoring-reprime-retry", [this](const Context& ctx) { Run(ctx); })) {
    std::lock_guard lock(mu_);
    running_ = false;
  }
}

void ReprimeRetry::DeferBatch(const std::string& trigger) {
  {
    std::lock_guard lock(mu_);
    deferred_batch_ = trigger;
  }
  Log().Info("monitoring: catalog refresh batch waits for the backend", {F("trigger", trigger)});
  Start();
}

void ReprimeRetry::Reset() {
  {
    std::lock_guard lock(mu_);
    deferred_batch_.reset();
  }
  backend_offline_ = false;
}

void ReprimeRetry::Run(const Context& ctx) {
  Backoff backoff(first_, max_);
  // With the test's 2s first pause, the first try comes after 2s and the pauses logged after it
  // are 4s, then 8s.
  Timer timer = clock_.NewTimer(backoff.Next());
  bool done = false;
  Select sel;
  sel.Done(ctx, [&] { done = true; });
  // The timer case has no body: Wait returns and the loop body makes the try.
  sel.Timer(timer, [] {});
  // The backend answered someone after an outage: try now, and from the shortest pause again.
  sel.Recv(wake_, [&](bool) { backoff.Reset(); });
  for (;;) {
    sel.Wait();
    if (done) break;
    bool answered = false;
    callbacks_.retry_skipped(ctx, &answered);
    // A backend that is not marked offline counts as answered, so a batch deferred while the
    // backend was reachable runs on the first try.
    answered |= !backend_offline_;
    std::optional<std::string> batch;
    size_t left;
    {
      std::lock_guard lock(mu_);
      if (answered && deferred_batch_) {
        batch = std::move(deferred_batch_);
        deferred_batch_.reset();
      }
      // The count and the end decision are made under mu_, so a Start that finds running_ still
      // true can rely on this loop asking again.
      left = callbacks_.games_left();
      if (left == 0 && !deferred_batch_) {
        running_ = false;
        done = true;
      }
    }
    if (batch) {
      Log().Info("monitoring: backend answers again; running the catalog refresh batch", {F("trigger", *batch)});
      // Runs outside mu_, because the batch may take the table's lock, which comes after mu_.
      callbacks_.run_catalog_batch(*batch);
    }
    if (done) return;
    const auto pause = backoff.Next();
    Log().Info("monitoring: stored games not built yet; retrying", {F("games", left), F("in", pause)});
    timer.Reset(pause);
  }
  // Reached only when the context ended; clearing running_ lets a later Start launch a new task.
  std::lock_guard lock(mu_);
  running_ = false;
}

}  // namespace vn::monitoring
