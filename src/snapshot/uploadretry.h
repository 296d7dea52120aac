// Saves whose upload failed for a passing cause (an outage, a server fault, an expired URL) are
// captured again after a pause, and again after longer ones while their uploads keep failing, until
// an upload of the save stores it. An archive of the save handed later takes the place of the
// retry: its own upload's end decides. A retry captures the save as it is then, so a change made
// meanwhile is what goes up. The capture of a save whose upload failed counts as a try of its own:
// one that cannot be built is tried again after the next pause, unless the save is too large to
// archive (the next try would find it as large): that ends the retry.
// Thread-safe: the upload's end comes from the upload worker (through the ledger's watcher), the
// handovers from the snapshot worker; one task waits out the pauses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "snapshot/ledger.h"

namespace vn::snapshot {

class UploadRetries {
 public:
  // Asks for the save to be captured again; runs on Run's task.
  using RetryFn = std::function<void(int64_t game_id, const std::string& save_id)>;

  // The pause after a save's first failed upload is `first`; each further failure doubles it, up
  // to `max`.
  UploadRetries(Clock& clock, std::chrono::nanoseconds first, std::chrono::nanoseconds max, RetryFn retry);

  // Waits for the saves that are due and asks for each; returns when ctx ends.
  void Run(const Context& ctx);
  // An upload ended. Never blocks.
  void UploadEnded(const UploadLedger::Ending& ending);
  // A newer archive of the save went on its way. Never blocks.
  void Handed(int64_t game_id, const std::string& save_id);
  // The save's last upload failed for a passing cause and none has stored it since: a capture of it
  // now retries content that is not stored.
  bool Owed(int64_t game_id, const std::string& save_id);
  // A capture of an owed save could not be built (the cache folder full, a read error): it is
  // captured again after the next, longer pause, as after a failed upload. Nothing for a save that
  // is not owed or is scheduled already. Never blocks.
  void CaptureFailed(int64_t game_id, const std::string& save_id);
  // The save is owed nothing more (its content is stored or on its way), or cannot be captured
  // again (no longer monitored, signed out): a later failure of it starts over at the first pause.
  void Forget(int64_t game_id, const std::string& save_id);

 private:
  using Key = std::pair<int64_t, std::string>;
  struct Save {
    int failures = 0;                // failed uploads in a row
    std::optional<SteadyTime> due;   // when it is captured again; none: not scheduled
  };
  std::chrono::nanoseconds PauseAfter(int failures) const;

  Clock& clock_;
  const std::chrono::nanoseconds first_;
  const std::chrono::nanoseconds max_;
  const RetryFn retry_;
  Chan<bool> wake_{1};  // a save was scheduled

  std::mutex mu_;
  std::map<Key, Save> saves_;  // guarded by mu_
};

}  // namespace vn::snapshot
