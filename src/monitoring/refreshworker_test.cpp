/*
 * Tests RefreshWorker three ways: a full queue drops a request and gives its mark back, a catalog
 * refresh asked for while it runs runs once more, and a game stopped during its history read gets
 * no cache and no events. RefreshWorkerTask serves the queue on its own task.
 */
#include "monitoring/refreshworker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "fakebackend/fake_backend.h"
#include "monitoring/engine_fixture.h"

namespace vn::monitoring {
namespace {

using namespace std::chrono_literals;

// Serves the worker's queue on a task of its own until destroyed.
class RefreshWorkerTask {
 public:
  explicit RefreshWorkerTask(RefreshWorker& worker) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    // The worker is captured by reference, so it must outlive the task.
    task_ = Go("refresh-worker", [&worker, ctx = ctx] { worker.Run(ctx); });
  }
  ~RefreshWorkerTask() {
    // Cancelling makes Run's Recv return, so Join does not wait forever.
    cancel_();
    task_.Join();
  }

 private:
  CancelFunc cancel_;
  Task task_;
};

TEST(RefreshWorkerTest, AFullQueueDropsTheRequestAndClearsItsMark) {
  struct Case {
    const char* kind;
    const char* drop;
    void (RefreshWorker::*enqueue)(int64_t, const std::string&);
    bool (HistoryCache::*mark)(int64_t);
  };
  const Case cases[] = {
      {kRefreshSaveHistory, "monitoring: refresh queue full; drop", &RefreshWorker::Enqueue,
       &HistoryCache::markInflight},
      {kRefreshCatalog, "monitoring: catalog refresh queue full; drop", &RefreshWorker::EnqueueCatalog,
       &HistoryCache::markCatalogInflight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto cache = std::make_shared<HistoryCache>();
    // Capacity 1, and no task serves the queue, so the first request fills it.
    Chan<RefreshReq> queue(1);
    RefreshWorker worker({.cache = cache, .queue = queue});  // nothing serves the queue
    // Trace for each kind: game 1 is queued, game 2 finds the queue full and is dropped with a log
    // and its mark cleared, and game 1 again finds its mark held, so it neither sends nor logs.
    // That makes exactly one drop.
    ScopedLogCapture logs(LogLevel::kDebug);
    (worker.*c.enqueue)(1, "snapshot_complete");
    (worker.*c.enqueue)(2, "snapshot_complete");
    (worker.*c.enqueue)(1, "snapshot_complete");  // already queued: asked to run again, not dropped
    EXPECT_EQ(logs->FindAll(c.drop).size(), 1u);
    // The mark call succeeds here because the drop released it; the call also marks game 2 again.
    EXPECT_TRUE(((*cache).*c.mark)(2));   // the dropped one can be asked for again
    EXPECT_FALSE(((*cache).*c.mark)(1));  // the queued one still holds its mark
    auto queued = queue.TryRecv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->kind, c.kind);
    EXPECT_EQ(queued->gameID, 1);
  }
}

TEST(RefreshWorkerTest, ACatalogRefreshAskedForWhileItRunsRunsOnceMoreAfterIt) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, std::string>> runs;
  bool release = false;
  auto cache = std::make_shared<HistoryCache>();
  RefreshWorker worker({.cache = cache,
                        .refresh_catalog = [&](const Context&, int64_t game_id, const std::string& trigger) {
                          std::unique_lock lock(mu);
                          runs.emplace_back(game_id, trigger);
                          cv.notify_all();
                          // The first run waits for release, so the later requests arrive while
                          // game 1's refresh is running.
                          if (runs.size() == 1) cv.wait(lock, [&] { return release; });
                        }});
  RefreshWorkerTask task(worker);
  auto wait_runs = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return runs.size() >= n; });
  };

  worker.EnqueueCatalog(1, "manual_rpc");
  ASSERT_TRUE(wait_runs(1));
  // Both requests fold into a single rerun of the running request, which keeps its trigger
  // "manual_rpc".
  worker.EnqueueCatalog(1, "location_change");
  worker.EnqueueCatalog(1, "location_change");
  worker.EnqueueCatalog(2, "manual_rpc");  // served once game 1's refresh is over
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_runs(3));
  std::lock_guard lock(mu);
  const std::vector<std::pair<int64_t, std::string>> want{{1, "manual_rpc"}, {1, "manual_rpc"}, {2, "manual_rpc"}};
  // Game 2 runs last because Run serves it only after game 1's rerun loop ends.
  EXPECT_EQ(runs, want);
}

TEST(RefreshWorkerTest, AGameStoppedDuringItsHistoryReadKeepsNoCacheAndGetsNoEvent) {
  fakebackend::FakeBackend backend;
  ASSERT_FALSE(backend.Start());
  auto client = testing::SignedInClient(backend);
  ASSERT_TRUE(client);

  constexpr int64_t kGame = 7;
  auto cache = std::make_shared<HistoryCache>();
  // The game starts with an empty cache entry, so any result that landed would show up.
  cache->addEmpty(kGame);
  std::mutex mu;  // stands for the engine's lock
  bool monitored = true;
  std::vector<Event> events;
  RefreshWorker worker({.cache = cache,
                        .client = client,
                        .if_monitored =
                            [&](int64_t, const std::function<void()>& then) {
                              std::lock_guard lock(mu);
                              if (monitored && then) then();
                              return monitored;
                            },
                        .emit =
                            [&](Event ev) {
                              std::lock_guard lock(mu);
                              events.push_back(std::move(ev));
                            }});
  RefreshWorkerTask task(worker);

  // The black hole holds the save-history request until it is lifted, which keeps the read in
  // flight while the game is stopped.
  backend.SetBlackHole(true);
  worker.Enqueue(kGame, "cold_start");
  ASSERT_TRUE(backend.WaitUntilDelayed(1, 30s));
  {
    // As stopping a game does: out of the table under the lock, then out of the cache.
    std::lock_guard lock(mu);
    monitored = false;
  }
  cache->dropGame(kGame);
  backend.SetBlackHole(false);

  const auto until = std::chrono::steady_clock::now() + 30s;
  while (cache->isInflight(kGame) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(cache->isInflight(kGame));
  EXPECT_EQ(backend.RequestsTo("GET", "/api/v1/save-history").size(), 1u);
  // The read's callback never ran, so the cache does not hold the game again.
  EXPECT_FALSE(cache->getEntries(kGame));
  std::lock_guard lock(mu);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace vn::monitoring
