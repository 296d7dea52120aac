/*
 * Tracks saves, keyed by game id and save id, whose upload is to be tried again, each with a
 * failure count and an optional due time under mu_. UploadEnded, CaptureFailed, Handed and Forget
 * change this table and wake Run through wake_. Run calls retry_ for each save whose due time has
 * passed, then sleeps on a timer until the earliest remaining one.
 */
#include "snapshot/uploadretry.h"

#include <algorithm>
#include <vector>

namespace vn::snapshot {

UploadRetries::UploadRetries(Clock& clock, std::chrono::nanoseconds first, std::chrono::nanoseconds max,
                             RetryFn retry)
    : clock_(clock), first_(first), max_(std::max(first, max)), retry_(std::move(retry)) {}

std::chrono::nanoseconds UploadRetries::PauseAfter(int failures) const {
  std::chrono::nanoseconds pause = first_;
  // first_ doubles for each failure after the first, up to max_: with 1 s and 10 s, failures 1 to
  // 5 give 1, 2, 4, 8 and 10 s. The loop stops once max_ is reached, so high counts cannot
  // overflow.
  for (int i = 1; i < failures && pause < max_; ++i) pause *= 2;
  return std::min(pause, max_);
}

void UploadRetries::UploadEnded(const UploadLedger::Ending& ending) {
  const Key key{ending.game_id, ending.save_id};
  {
    std::lock_guard lock(mu_);
    if (ending.end != UploadEnd::kRetry) {
      // Stored, or nothing more to try: the save starts afresh.
      if (saves_.erase(key) == 0) return;
    } else {
      Save& save = saves_[key];
      save.failures++;
      if (ending.newer_on_its_way) return;  // that one's end decides
      save.due = clock_.SteadyNow() + PauseAfter(save.failures);
    }
  }
  wake_.TrySend(true);  // the task re-arms its timer; a wake-up already waiting covers this one
}

void UploadRetries::Handed(int64_t game_id, const std::string& save_id) {
  {
    std::lock_guard lock(mu_);
    auto it = saves_.find({game_id, save_id});
    // Only a save with a pending due time changes. It stays tracked, so Owed still reports it, but
    // no retry is scheduled.
    if (it == saves_.end() || !it->second.due) return;
    it->second.due.reset();
  }
  wake_.TrySend(true);
}

bool UploadRetries::Owed(int64_t game_id, const std::string& save_id) {
  std::lock_guard lock(mu_);
  return saves_.contains({game_id, save_id});
}

void UploadRetries::CaptureFailed(int64_t game_id, const std::string& save_id) {
  {
    std::lock_guard lock(mu_);
    auto it = saves_.find({game_id, save_id});
    // A save that is unknown, or already waiting for a retry, is left as it is.
    if (it == saves_.end() || it->second.due) return;
    Save& save = it->second;
    save.failures++;
    save.due = clock_.SteadyNow() + PauseAfter(save.failures);
  }
  wake_.TrySend(true);
}

void UploadRetries::Forget(int64_t game_id, const std::string& save_id) {
  {
    std::lock_guard lock(mu_);
    if (saves_.erase({game_id, save_id}) == 0) return;
  }
  wake_.TrySend(true);
}

void UploadRetries::Run(const Context& ctx) {
  Timer timer = clock_.NewStoppedTimer();
  Select sel;
  sel.Recv(wake_, [](bool) {});
  sel.Timer(timer, [] {});
  bool done = false;
  sel.Done(ctx, [&] { done = true; });
  while (!done) {
    std::vector<Key> due;
    std::optional<SteadyTime> next;
    const SteadyTime now = clock_.SteadyNow();
    {
      std::lock_guard lock(mu_);
      for (auto& [key, save] : saves_) {
        if (!save.due) continue;
        if (*save.due <= now) {
          due.push_back(key);
          // Clearing the due time keeps a save from firing twice. It stays tracked until
          // UploadEnded with a final end, or Forget, removes it.
          save.due.reset();
        } else if (!next || *save.due < *next) {
          next = save.due;
        }
      }
    }
    // retry_ runs after mu_ is released, so it may call the methods above, which take mu_.
    for (const auto& [game_id, save_id] : due) retry_(game_id, save_id);
    if (next) {
      timer.Reset(*next - clock_.SteadyNow());
    } else {
      timer.Stop();
    }
    sel.Wait();
  }
  timer.Stop();
}

}  // namespace vn::snapshot
