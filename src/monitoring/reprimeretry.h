// The retry of stored games that a start could not build (the backend was out of reach or too
// slow, or the catalog refused the game), and the catalog batch that waits for the backend to
// answer again after an outage.
//
// One task at most: it pauses, from the first pause doubling to the last, and asks the engine to
// retry the skipped games; it ends once no game is left and no batch waits. The first usable
// backend answer after an outage ends its pause at once and starts the pauses over.
//
// Threads: the task runs on a thread of its own (the engine's "monitoring-reprime-retry" task) and
// blocks on the clock's timer and on the engine's callbacks, which read the catalog over the network
// and take the engine's table lock. BackendAnswered, SetBackendOffline, BackendOffline and
// SkippedGameGone never block and may be called from any thread, with the table's lock held or not.
// Start, DeferBatch and Reset take this class's own lock, which comes before the table's: the task
// asks how many games are left under it, so that the count and its decision to end are one step
// (a start that finds games left then sees the task still running, or ended). Never call these
// three with the table's lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace vn::monitoring {

class ReprimeRetry {
 public:
  // How the retry reaches the engine. Each is called from the retry's task, except `start`, which
  // the caller of Start runs; only `games_left` is called with this class's lock held.
  struct Callbacks {
    // Reads the skipped games from the catalog and builds them; sets `*answered` when any read got
    // an answer from the backend.
    std::function<void(const Context& ctx, bool* answered)> retry_skipped;
    // Runs a catalog refresh of every game (on a task of its own) for the trigger that asked.
    std::function<void(const std::string& trigger)> run_catalog_batch;
    // How many stored games are still not built.
    std::function<size_t()> games_left;
    // Starts `fn` as a task of the engine under the engine's context, or returns false when the
    // engine is not running.
    std::function<bool(std::string name, std::function<void(const Context& ctx)> fn)> start;
  };

  ReprimeRetry(Clock& clock, std::chrono::nanoseconds first, std::chrono::nanoseconds max, Callbacks callbacks);
  ReprimeRetry(const ReprimeRetry&) = delete;
  ReprimeRetry& operator=(const ReprimeRetry&) = delete;

  // Told of every usable backend answer. After an outage it ends the retry's pause at once (and so
  // runs a catalog batch that waited for the backend).
  void BackendAnswered();
  // What the last catalog read of a stored game found.
  void SetBackendOffline(bool offline) { backend_offline_ = offline; }
  bool BackendOffline() const { return backend_offline_; }
  // The user removed a stored game from the skipped ones; `games_left` are still not built.
  // Whether the backend is out of reach is known only from reads of stored games: with none left,
  // a batch that waits for the backend has nothing to wait for (it copes with an outage itself).
  void SkippedGameGone(size_t games_left);

  // Starts the retry's task unless it runs.
  void Start();
  // Parks a catalog batch until the backend answers again (the last trigger wins) and starts the
  // retry's task, which runs it then.
  void DeferBatch(const std::string& trigger);
  // A new start of the engine: no batch waits and the backend counts as reachable.
  void Reset();

 private:
  void Run(const Context& ctx);

  Clock& clock_;
  const std::chrono::nanoseconds first_;
  const std::chrono::nanoseconds max_;
  const Callbacks callbacks_;

  std::atomic<bool> backend_offline_{false};
  Chan<bool> wake_{1};

  std::mutex mu_;
  bool running_ = false;                       // the task runs (one at most)
  std::optional<std::string> deferred_batch_;  // a batch waiting for the backend's first answer
};

}  // namespace vn::monitoring
