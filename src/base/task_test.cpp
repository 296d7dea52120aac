/*
 * Tests Go, CurrentTaskName, the exit on a task fault, WaitGroup and SingleFlight. The
 * SingleFlight tests hold a call open by blocking its fn on a one-slot Chan. They spin on InFlight
 * or Waiters until the other callers are inside Do, and only then release the call. Values written
 * by tasks are read only after Join or Wait, which orders those writes before the checks.
 */
#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/format.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

TEST(Task, RunsNamedThread) {
  std::string task_name, thread_name;
  // The task records, from inside, the name CurrentTaskName reports and the OS thread name.
  Task t = Go("snapshot-worker-with-long-name", [&] {
    task_name = CurrentTaskName();
    // Zero-filled and larger than any thread name, so the string built from it ends at the name's
    // terminator.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    thread_name = buf;
  });
  ASSERT_TRUE(t.Joinable());
  t.Join();
  EXPECT_EQ(task_name, "snapshot-worker-with-long-name");
  // The first 15 bytes of "snapshot-worker-with-long-name" are exactly "snapshot-worker".
  EXPECT_EQ(thread_name, "snapshot-worker");  // the OS keeps 15 bytes
  // The test body runs on a thread that Go did not start.
  EXPECT_EQ(CurrentTaskName(), "");
}

TEST(TaskDeathTest, FaultIsLoggedAndEndsProcess) {
  // The "threadsafe" style runs the death statement in a freshly started copy of the test binary,
  // which suits a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with status 2 after logging the level, the quoted fault text, a non-empty
  // stack and the task name, in that order.
  EXPECT_EXIT(
      {
        Go("uploader", [] { throw std::runtime_error("disk on fire"); }).Join();
      },
      testing::ExitedWithCode(2),
      R"(ERR task failed error="disk on fire" stack="[^"]+" task=uploader)");
}

TEST(WaitGroup, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; i++) wg.Go("worker", [&] { done++; });
  wg.Wait();
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(wg.Wait(Background()).ok());  // already zero
}

TEST(WaitGroup, CapturesAreGoneBeforeWaitReturns) {
  // A capture that, when destroyed, asks whether the group still counts its task: it must, or a
  // waiter could already be tearing down what the capture points at.
  WaitGroup wg;
  // One slot, so TrySend in the deleter never blocks, and the answer stays in the channel until it
  // is read.
  Chan<bool> still_counted(1);
  // An already-canceled context makes wg.Wait(ctx) an instant probe: ok when the count is zero, an
  // error while anything is still counted.
  auto [done_ctx, cancel] = WithCancel(Background());
  cancel();
  std::shared_ptr<int> probe(new int(0), [&wg, &still_counted, ctx = done_ctx](int* p) {
    delete p;
    still_counted.TrySend(!wg.Wait(ctx).ok());
  });
  // The task holds the only reference, so the deleter runs where the task drops its captures.
  wg.Go("owner", [probe = std::move(probe)] {});
  // Wait returns only after Done, so by then the deleter has run and the slot holds its answer.
  wg.Wait();
  auto got = still_counted.Recv(Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST(Task, BodiesMayOwnMoveOnlyResources) {
  auto owned = std::make_unique<int>(7);
  int seen = 0;
  Go("owner", [p = std::move(owned), &seen] { seen = *p; }).Join();
  EXPECT_EQ(seen, 7);

  WaitGroup wg;
  std::atomic<int> sum{0};
  for (int i = 1; i <= 3; i++) {
    wg.Go("owner", [p = std::make_unique<int>(i), &sum] { sum += *p; });
  }
  wg.Wait();
  EXPECT_EQ(sum, 6);
}

TEST(WaitGroup, AHeldTokenCountsUntilItsLastCopyGoes) {
  WaitGroup wg;
  auto token = wg.Hold();
  auto copy = token;
  auto [done_ctx, cancel] = WithCancel(Background());
  cancel();
  token.reset();
  // The canceled ctx makes Wait return at once; ErrCanceled shows the count is still 1 while copy
  // lives.
  EXPECT_TRUE(Is(wg.Wait(done_ctx), ErrCanceled));  // a copy still counts
  copy.reset();
  EXPECT_TRUE(wg.Wait(done_ctx).ok());
}

TEST(WaitGroup, WaitEndsWhenContextIsDone) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  Error got;
  Task waiter = Go("waiter", [&, ctx = ctx] { got = wg.Wait(ctx); });
  cancel();
  waiter.Join();
  EXPECT_TRUE(Is(got, ErrCanceled));
  wg.Done();
  wg.Wait();
  // The count is back at zero, so one more Done would take it below zero, and it throws instead.
  EXPECT_THROW(wg.Done(), std::logic_error);
}

TEST(SingleFlight, ConcurrentCallersShareOneCall) {
  SingleFlight<std::string, Result<int>> flight;
  constexpr int kCallers = 6;
  std::atomic<int> calls{0};
  Chan<bool> release(1);
  // Each slot is a placeholder until its own task overwrites it; slot 0 belongs to the leader.
  std::vector<SingleFlight<std::string, Result<int>>::Outcome> outcomes(kCallers, {0, false});
  std::vector<Task> tasks;
  tasks.push_back(Go("leader", [&] {
    outcomes[0] = flight.Do("key", [&]() -> Result<int> {
      calls++;
      (void)release.Recv(Background());
      return 42;
    });
  }));
  // The followers start once the leader's call is running, so they join it.
  while (!flight.InFlight("key")) std::this_thread::yield();
  for (int i = 1; i < kCallers; i++) {
    tasks.push_back(Go("follower", [&, i] {
      outcomes[i] = flight.Do("key", [&]() -> Result<int> {
        calls++;
        return 7;
      });
    }));
  }
  while (flight.Waiters("key") < kCallers - 1) std::this_thread::yield();
  // Release only after all five followers count as waiters, so none can arrive late and start a
  // call of its own.
  release.TrySend(true);
  for (auto& t : tasks) t.Join();

  EXPECT_EQ(calls, 1);
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.value.value(), 42);
    // The leader sees shared too, since dups was above zero when its call finished.
    EXPECT_TRUE(o.shared);
  }
  EXPECT_FALSE(flight.InFlight("key"));

  // The next call runs again and alone.
  auto again = flight.Do("key", [] { return Result<int>(Fail(Errorf("down"))); });
  // The key was erased when the last call finished, so this call runs alone.
  EXPECT_FALSE(again.shared);
  EXPECT_EQ(again.value.error().Text(), "down");
  // An exception thrown by fn is rethrown to the caller that ran it.
  EXPECT_THROW(flight.Do("key", []() -> Result<int> { throw std::runtime_error("bug"); }), std::runtime_error);
}

TEST(SingleFlight, WaiterGivesUpWithItsOwnContext) {
  SingleFlight<int, int> flight;
  Chan<bool> release(1);
  Task leader = Go("leader", [&] {
    auto o = flight.Do(1, [&] {
      (void)release.Recv(Background());
      return 5;
    });
    EXPECT_EQ(o.value, 5);
    EXPECT_FALSE(o.shared);  // the only waiter left before the result came
  });
  while (!flight.InFlight(1)) std::this_thread::yield();
  auto [ctx, cancel] = WithCancel(Background());
  // Starts as a different failure, so the ErrCanceled check below proves that Do assigned it.
  Result<SingleFlight<int, int>::Outcome> got = Fail(Error::New("not run"));
  Task waiter = Go("waiter", [&, ctx = ctx] { got = flight.Do(ctx, 1, [] { return 6; }); });
  while (flight.Waiters(1) < 1) std::this_thread::yield();
  cancel();
  waiter.Join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  // Giving up took the waiter out of the count, which is why the leader's outcome is not shared.
  EXPECT_EQ(flight.Waiters(1), 0);
  release.TrySend(true);
  leader.Join();
}

TEST(SingleFlight, MoveOnlyResultsAreShared) {
  using Flight = SingleFlight<std::string, std::unique_ptr<int>>;
  Flight flight;
  Chan<bool> release(1);
  // Value is std::shared_ptr<const std::unique_ptr<int>> here, because a unique_ptr cannot be
  // copied.
  Flight::Value a, b;
  Task leader = Go("leader", [&] {
    a = flight.Do("k", [&] {
      (void)release.Recv(Background());
      return std::make_unique<int>(9);
    }).value;
  });
  while (!flight.InFlight("k")) std::this_thread::yield();
  Task follower = Go("follower", [&] { b = flight.Do("k", [] { return std::make_unique<int>(1); }).value; });
  while (flight.Waiters("k") < 1) std::this_thread::yield();
  release.TrySend(true);
  leader.Join();
  follower.Join();
  ASSERT_TRUE(a && b && *a && *b);
  EXPECT_EQ(**a, 9);
  EXPECT_EQ(a.get(), b.get());  // one result, handed to both
}

}  // namespace
}  // namespace vn
