// The engine's refresh queue and its worker. A queued request refreshes one game: its cloud save
// history (read from the backend, put in the history cache, and told to clients as the events that
// set it apart from what the cache held), or its catalog entry, which the engine carries out
// through a callback. The history cache's in-flight tables keep at most one request per game and
// kind in the queue: one asked for while another is queued or running makes that one run once more
// after it ends, never two at once.
//
// The worker knows the engine only through Deps: the history cache, the backend client, the
// clock, whether a game is monitored, what the engine makes of a read, the event bridge and the
// catalog refresh of one game.
//
// Threads: Enqueue and EnqueueCatalog never block (a full queue drops the request, logs the drop
// at debug level and clears its in-flight mark, so it can be asked for again); they take only the
// history cache's lock and may be called under the engine's. EnqueueBlocking waits for room in the
// queue until its context ends. Run is the body of the engine's "monitoring-refresh-worker" task:
// it blocks on the queue, on the backend's save-history reads, on the engine's lock (through
// `if_monitored`) and on whatever the catalog callback does, and returns once its context ends.
// ReadHistory runs on its caller's thread, beside the worker's own reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "monitoring/event.h"
#include "monitoring/history.h"
#include "restapi/restapi.h"

namespace vn::monitoring {

// A queued refresh: kind "save_history" or "catalog".
struct RefreshReq {
  std::string kind;
  int64_t gameID = 0;
  std::string trigger;
};
inline constexpr const char* kRefreshSaveHistory = "save_history";
inline constexpr const char* kRefreshCatalog = "catalog";

class RefreshWorker {
 public:
  struct Deps {
    std::shared_ptr<HistoryCache> cache;
    std::shared_ptr<restapi::ClientIface> client;  // may be null: every read then fails
    Clock* clock = nullptr;                        // dates the entries read; RealClock() when absent
    Chan<RefreshReq> queue{16};
    // Whether the game is monitored. With `then`, runs it under the engine's write lock when the
    // game is: a refresh's result never lands in the cache of a game stopped meanwhile, since
    // stopping a game drops its cache after taking it out of the table under that lock.
    std::function<bool(int64_t game_id, const std::function<void()>& then)> if_monitored;
    // The engine's part of each history read: `read_started` before the backend is asked, and
    // `read_done` with what it found and that mark, under the engine's write lock with the cache's
    // replacement (what the backend no longer holds stops counting as stored). Either may be empty.
    std::function<uint64_t()> read_started;
    std::function<void(int64_t game_id, const std::vector<HistoryEntryPtr>& entries, uint64_t mark)> read_done;
    std::function<void(Event)> emit;  // never blocks
    // Refreshes one game's catalog entry (a catalog request taken from the queue).
    std::function<void(const Context& ctx, int64_t game_id, const std::string& trigger)> refresh_catalog;
  };
  explicit RefreshWorker(Deps deps);
  RefreshWorker(const RefreshWorker&) = delete;
  RefreshWorker& operator=(const RefreshWorker&) = delete;

  // Queues a save-history refresh of the game, or asks the queued or running one to run again.
  void Enqueue(int64_t game_id, const std::string& trigger);
  // The same, waiting for room in the queue until `ctx` ends (then the in-flight mark is cleared).
  void EnqueueBlocking(const Context& ctx, int64_t game_id, const std::string& trigger);
  // Queues a catalog refresh of the game, or asks the queued or running one to run again.
  void EnqueueCatalog(int64_t game_id, const std::string& trigger);

  // Serves the queue until `ctx` ends.
  void Run(const Context& ctx);

  // Reads the game's save history now, outside the queue, and returns what the backend holds. The
  // read is handled as a refresh's (`trigger` names it in the records): the cache of a monitored
  // game shows it, unless a read begun later has ended first, and clients hear what changed.
  // Blocks on the backend until `ctx` ends.
  Result<std::vector<HistoryEntryPtr>> ReadHistory(const Context& ctx, int64_t game_id, const std::string& trigger);

 private:
  // Reads the game's save history, replaces the cached one and emits what changed.
  void RefreshHistory(const Context& ctx, const RefreshReq& req);

  const std::shared_ptr<HistoryCache> cache_;
  const std::shared_ptr<restapi::ClientIface> client_;
  Clock& clock_;
  Chan<RefreshReq> queue_;
  const std::function<bool(int64_t, const std::function<void()>&)> if_monitored_;
  const std::function<uint64_t()> read_started_;
  const std::function<void(int64_t, const std::vector<HistoryEntryPtr>&, uint64_t)> read_done_;
  const std::function<void(Event)> emit_;
  const std::function<void(const Context&, int64_t, const std::string&)> refresh_catalog_;
};

}  // namespace vn::monitoring
