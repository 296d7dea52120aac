/*
 * Tests Executor and Select::Serve on it: jobs run under their own task names on at most n
 * threads, 200 served Selects share two threads without any running two cases at once, timers fire
 * into a served Select, and a fault in a job ends the process under its task name. OnDestroy shows
 * when a Select's owned values go.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

TEST(Executor, RunsEveryJobUnderItsOwnTaskNameOnAFixedSetOfThreads) {
  Chan<std::string> names(100);
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    Executor ex("test-exec", 3);
    EXPECT_EQ(ex.Threads(), 3u);
    for (int i = 0; i < 100; i++) {
      // Capturing by reference holds because mu, threads and names outlive the Executor, whose
      // destructor runs every queued job.
      ex.Post("job/" + std::to_string(i), [&] {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        ASSERT_TRUE(names.TrySend(CurrentTaskName()));
      });
    }
  }  // the destructor runs what is queued
  std::set<std::string> got;
  while (auto n = names.TryRecv()) got.insert(*n);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_TRUE(got.contains("job/0") && got.contains("job/99"));
  EXPECT_LE(threads.size(), 3u);
}

// Calls `fn` when the last copy goes: a way to see when an owned value is destroyed.
std::shared_ptr<void> OnDestroy(std::function<void()> fn) {
  // A null pointer with a deleter: shared_ptr still calls the deleter when the last owner goes,
  // and that call runs fn.
  return std::shared_ptr<void>(nullptr, [fn = std::move(fn)](void*) { fn(); });
}

// What the cases of a served Select touch, kept by the Select itself.
struct Counter {
  int values = 0;
  bool done = false;
  std::atomic<int>* inside = nullptr;
  std::atomic<bool>* overlapped = nullptr;
  std::shared_ptr<void> guard;
};

TEST(SelectServe, ManySelectsShareTwoThreadsAndNoneRunsOnTwoAtOnce) {
  constexpr int kSelects = 200, kSenders = 4, kPerSender = 50;
  Executor ex("test-exec", 2);
  std::vector<Chan<int>> chans;
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  std::atomic<int> destroyed = 0, exits = 0;
  std::vector<std::atomic<int>> inside(kSelects);
  std::atomic<bool> overlapped = false;
  Chan<int> totals(kSelects);
  for (int i = 0; i < kSelects; i++) {
    chans.emplace_back(8);
    ctxs.push_back(WithCancel(Background()));
    Select sel;
    // Own keeps the Counter inside the Select and returns a reference to it, so the callbacks
    // below can capture these bindings.
    auto& [values, done, in, over, guard] =
        sel.Own(Counter{0, false, &inside[i], &overlapped, OnDestroy([&] { destroyed++; })});
    sel.Recv(chans[i], [&](int) {
      // A nonzero count from fetch_add means another thread is inside this Select's callback; the
      // yield widens the window for that to show.
      if (in->fetch_add(1) != 0) *over = true;
      std::this_thread::yield();
      values++;
      in->fetch_sub(1);
    });
    sel.Done(ctxs[i].first, [&] { done = true; });
    sel.Serve(ex, [&] { return done; }, [&, i] {
      exits++;
      ASSERT_TRUE(totals.TrySend(values));
    });
    EXPECT_EQ(sel.Size(), 0u);  // the cases went to the served Select
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&] {
      for (int k = 0; k < kPerSender; k++) {
        // Send returns an error, so false means the value went in; 4 senders × 50 values × 200
        // channels make 40000 in all.
        for (auto& ch : chans) ASSERT_FALSE(ch.Send(Background(), k));
      }
    });
  }
  for (auto& t : senders) t.join();
  // Every value sent is received before the Selects are stopped: wait until all queues are empty.
  for (auto& ch : chans) {
    while (ch.Size() > 0) std::this_thread::sleep_for(1ms);
  }
  // Each cancel fires its Select's Done case, which sets done, ends that Select and sends its
  // count to totals.
  for (auto& [ctx, cancel] : ctxs) cancel();
  int sum = 0;
  for (int i = 0; i < kSelects; i++) {
    auto v = totals.Recv(Background());
    ASSERT_TRUE(v);
    sum += *v;
  }
  EXPECT_EQ(sum, kSelects * kSenders * kPerSender);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(exits, kSelects);
  // The owned values go in the same last turn, right after on_exit.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       destroyed < kSelects && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(destroyed, kSelects);
}

TEST(SelectServe, TimersFireIntoTheServedSelectAndExitComesBeforeTheOwnedValuesGo) {
  FakeClock clock;
  Executor ex("test-exec", 1);
  Chan<std::string> log(16);
  struct Locals {
    Timer timer;
    int fired = 0;
    Chan<std::string> out;
    std::shared_ptr<void> guard;
  };
  {
    Select sel;
    auto& [timer, fired, out, guard] =
        sel.Own(Locals{clock.NewStoppedTimer(), 0, log, OnDestroy([log] { (void)log.TrySend("destroyed"); })});
    sel.Timer(timer, [&] {
      fired++;
      // Re-armed after the first and second firings only, so it fires exactly three times and
      // fired == 3 stops the Select.
      if (fired < 3) timer.Reset(1s);
    });
    timer.Reset(1s);
    sel.Serve(ex, [&] { return fired == 3; }, [&] { (void)out.TrySend("exit after " + std::to_string(fired)); });
  }
  for (int i = 0; i < 3; i++) {
    // Each Advance waits until the timer is armed again, so no 1s step is lost to a Reset that has
    // not yet happened.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(1s);
  }
  auto first = log.Recv(Background());
  auto second = log.Recv(Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "exit after 3");
  EXPECT_EQ(*second, "destroyed");
}

TEST(SelectServe, AStopThatHoldsAtOnceEndsInTheFirstTurnAndAnEmptySelectIsRefused) {
  Executor ex("test-exec", 1);
  Chan<int> never(1), exited(1);
  Select sel;
  sel.Recv(never, [](int) {});
  sel.Serve(ex, [] { return true; }, [&] { (void)exited.TrySend(1); });
  EXPECT_TRUE(exited.Recv(Background()));
  Select empty;
  EXPECT_THROW(empty.Serve(ex, [] { return false; }, {}), std::logic_error);
}

}  // namespace
}  // namespace vn

namespace vn {
namespace {

TEST(ExecutorDeathTest, AFaultIsReportedUnderTheJobsTaskName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Recv on a fresh channel blocks for good, so the process can only end through the fault; the
  // pattern requires exit code 2 and the job's own task name.
  EXPECT_EXIT(
      {
        Executor ex("test-exec", 2);
        ex.Post("quiet", [] {});
        ex.Post("monitoring-driver/slot1", [] { throw std::runtime_error("disk on fire"); });
        (void)Chan<int>(1).Recv(Background());  // the fault ends the process first
      },
      testing::ExitedWithCode(2), R"(ERR task failed error="disk on fire" stack="[^"]+" task=monitoring-driver/slot1)");
}

}  // namespace
}  // namespace vn
