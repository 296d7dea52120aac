/*
 * Tests timers, tickers, AfterFunc, Sleep, SteadyAt and deadline contexts, mostly on a FakeClock:
 * each test advances time by hand and checks what the channels, counters or callbacks show after
 * each step, with one short run on the real clock.
 */
#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vn {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimerFiresOnlyWhenDue) {
  FakeClock clock;
  SteadyTime start = clock.SteadyNow();
  Timer t = clock.NewTimer(5s);
  // One second short of the 5s due time, nothing is delivered; the next second delivers exactly
  // start + 5s.
  clock.Advance(4s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(), start + 5s);
  clock.Advance(1h);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);  // one-shot
  // Fire cleared the pending id, so Stop after the firing returns false.
  EXPECT_FALSE(t.Stop());
}

TEST(FakeClock, TimerResetAndStop) {
  FakeClock clock;
  SteadyTime start = clock.SteadyNow();
  Timer t = clock.NewTimer(5s);
  clock.Advance(4s);
  // Still pending at 4s, so Reset returns true; the new due time is 4s + 10s = 14s.
  EXPECT_TRUE(t.Reset(10s));  // now due at 14s
  clock.Advance(9s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(), start + 14s);

  // Reset returns false because the timer had fired, but the new arming is pending, so the Stop
  // that follows returns true.
  EXPECT_FALSE(t.Reset(1s));  // had fired: not pending
  EXPECT_TRUE(t.Stop());
  clock.Advance(1h);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);

  // A value delivered but not received is discarded by Reset: no stale fire.
  t.Reset(1s);
  clock.Advance(1s);
  ASSERT_EQ(t.C().Size(), 1u);
  // The buffered value from the previous arming is drained by this Reset.
  t.Reset(1s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(t.C().TryRecv().has_value());
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, TickerFiresOncePerPeriod) {
  FakeClock clock;
  Ticker ticker = clock.NewTicker(2s);
  int ticks = 0;
  // Ticks come at 2s, 4s, …, 20s, which is five over ten one-second steps.
  for (int i = 0; i < 10; i++) {
    clock.Advance(1s);
    if (ticker.C().TryRecv()) ticks++;
  }
  EXPECT_EQ(ticks, 5);

  // An unread tick is not queued twice.
  clock.Advance(6s);
  EXPECT_EQ(ticker.C().Size(), 1u);

  ticker.Reset(5s);
  EXPECT_EQ(ticker.C().Size(), 0u);
  clock.Advance(4s);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());

  ticker.Stop();
  clock.Advance(1h);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.Pending(), 0u);
}

// A debounce in the shape the save drivers use: the timer is absent until the first change, each
// change restarts it, and one Select serves every turn of the loop.
TEST(FakeClock, DebounceWithStoppedTimerAndReusedSelect) {
  FakeClock clock;
  Chan<int> changes(8);
  Chan<int> flushed(8);
  auto [ctx, cancel] = WithCancel(Background());
  // ctx is captured by value so the task keeps its own copy of the context.
  Task loop = Go("debounce", [&, ctx = ctx] {
    Timer debounce = clock.NewStoppedTimer();
    int last = 0;
    bool running = true;
    Select sel;
    sel.Recv(changes, [&](int v) {
      last = v;
      debounce.Reset(2s);
    });
    sel.Timer(debounce, [&] { flushed.TrySend(last); });
    sel.Done(ctx, [&] { running = false; });
    while (running) sel.Wait();
  });

  uint64_t base = clock.Schedules();
  clock.Advance(1h);
  EXPECT_EQ(flushed.TryRecv(), std::nullopt);  // nothing armed before the first change

  changes.TrySend(1);
  // Waits until the task has armed the timer; advancing earlier could pass the instant before the
  // timer exists.
  ASSERT_TRUE(clock.BlockUntilSchedules(base + 1));
  clock.Advance(1s);
  changes.TrySend(2);
  ASSERT_TRUE(clock.BlockUntilSchedules(base + 2));  // restarted by the second change
  clock.Advance(1s);
  // The first arming was unscheduled by the restart, so only the second one is pending.
  EXPECT_EQ(clock.Pending(), 1u);  // 2 s after the first change, but only 1 s after the second
  clock.Advance(1s);
  EXPECT_EQ(flushed.Recv(ctx).value(), 2);
  // A firing schedules nothing more; the two schedules are the two changes.
  EXPECT_EQ(clock.Schedules(), base + 2);

  changes.TrySend(3);  // the same Select sees the next arming
  ASSERT_TRUE(clock.BlockUntilSchedules(base + 3));
  clock.Advance(2s);
  EXPECT_EQ(flushed.Recv(ctx).value(), 3);
  cancel();
  loop.Join();
}

TEST(Timer, ResetWithoutClockFailsLoudly) {
  Timer absent;
  EXPECT_THROW(absent.Reset(1s), std::logic_error);
  EXPECT_FALSE(absent.Stop());
  EXPECT_EQ(absent.C().TryRecv(), std::nullopt);
}

TEST(FakeClock, AfterFuncOwnsItsCapturesAndRunsAgainAfterReset) {
  FakeClock clock;
  int sum = 0;
  // The capture is move-only, so the function must be held without being copied; sum grows by 4 on
  // each run.
  Timer t = clock.AfterFunc(1s, [p = std::make_unique<int>(4), &sum] { sum += *p; });
  clock.Advance(1s);
  EXPECT_EQ(sum, 4);
  // Returns false because the first run already cleared the pending id; the same function runs
  // again after the re-arm.
  EXPECT_FALSE(t.Reset(1s));
  clock.Advance(1s);
  EXPECT_EQ(sum, 8);
}

TEST(FakeClock, DroppedHandles) {
  FakeClock clock;
  { Ticker t = clock.NewTicker(1s); }
  { Timer t = clock.NewTimer(1s); }
  // The channel timer and the ticker hold only weak references from the clock, so dropping their
  // handles unschedules them.
  EXPECT_EQ(clock.Pending(), 0u);

  // A dropped AfterFunc still fires; one still pending when its clock goes is simply dropped.
  int runs = 0;
  clock.AfterFunc(1s, [&] { runs++; });
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  {
    FakeClock short_lived;
    // The clock's destructor drops this pending entry without running it.
    short_lived.AfterFunc(1s, [&] { runs++; });
  }
  EXPECT_EQ(runs, 1);
}

TEST(FakeClock, AfterFuncRunsInTimeOrderAtItsInstant) {
  FakeClock clock;
  SteadyTime start = clock.SteadyNow();
  std::vector<std::pair<int, SteadyTime>> order;
  auto note = [&](int n) { return [&, n] { order.emplace_back(n, clock.SteadyNow()); }; };
  clock.AfterFunc(3s, note(3));
  clock.AfterFunc(1s, note(1));
  Timer stopped = clock.AfterFunc(2s, note(2));
  // Runs at 2s and schedules an entry for 2.5s, which the same Advance runs before the 3s entry.
  clock.AfterFunc(2s, [&] { clock.AfterFunc(500ms, note(25)); });  // scheduled while advancing
  EXPECT_TRUE(stopped.Stop());
  clock.Advance(10s);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], std::make_pair(1, start + 1s));
  EXPECT_EQ(order[1], std::make_pair(25, start + 2500ms));
  EXPECT_EQ(order[2], std::make_pair(3, start + 3s));
  EXPECT_EQ(clock.SteadyNow(), start + 10s);
}

TEST(FakeClock, WallTimeAndSet) {
  Time start{.unix_seconds = 1700000000, .nanos = 5, .offset_seconds = 3600};
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(1500ms);
  Time now = clock.Now();
  EXPECT_EQ(now.unix_seconds, 1700000001);
  // 1.5s adds 1 to the seconds and 500000000 to the 5 nanoseconds; the offset is kept.
  EXPECT_EQ(now.nanos, 500000005);
  EXPECT_EQ(now.offset_seconds, 3600);

  bool fired = false;
  clock.AfterFunc(1h, [&] { fired = true; });
  SteadyTime before = clock.SteadyNow();
  clock.Set(Time{.unix_seconds = 1700000000 + 2 * 3600});
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.Now().unix_seconds, 1700000000 + 2 * 3600);

  before = clock.SteadyNow();
  // Moving back changes only the wall time, so steady time stays where the forward Set left it.
  clock.Set(start);  // back in wall time only
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.SteadyNow(), before);
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  {
    Error slept = Errorf("not yet");
    std::thread sleeper([&] { slept = clock.Sleep(Background(), 10s); });
    // Ensures the sleep's timer exists before time moves.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(10s);
    sleeper.join();
    EXPECT_TRUE(slept.ok());
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    Error slept;
    std::thread sleeper([&, ctx = ctx] { slept = clock.Sleep(ctx, 10s); });
    ASSERT_TRUE(clock.BlockUntil(1));
    cancel();
    sleeper.join();
    EXPECT_TRUE(Is(slept, ErrCanceled));
    // Sleep stops its timer when ctx ends first, so nothing stays pending.
    EXPECT_EQ(clock.Pending(), 0u);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 3s, clock);
    Error slept;
    std::thread sleeper([&, ctx = ctx] { slept = clock.Sleep(ctx, 10s); });
    ASSERT_TRUE(clock.BlockUntil(2));  // the deadline and the sleep
    clock.Advance(3s);
    sleeper.join();
    EXPECT_TRUE(Is(slept, ErrDeadlineExceeded));
  }
  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  // An already-done context wins even when the sleep is zero.
  EXPECT_TRUE(Is(clock.Sleep(done, 0s), ErrCanceled));
  EXPECT_TRUE(clock.Sleep(Background(), 0s).ok());
}

TEST(Clock, SteadyAtTurnsWallInstantIntoDeadline) {
  FakeClock clock(*ParseTime("2026-03-01T10:00:00Z"));
  Time expiry = *ParseTime("2026-03-01T10:05:00Z");
  SteadyTime now = clock.SteadyNow();
  // Expiry is 300s after the start; 30s before it gives 270s.
  EXPECT_EQ(SteadyAt(clock, expiry - 30s), now + 270s);
  EXPECT_EQ(SteadyAt(clock, *ParseTime("2026-03-01T09:59:59.5Z")), now - 500ms);
  // The zero time and far futures stay representable.
  EXPECT_LT(SteadyAt(clock, Time{}), now);
  EXPECT_GT(SteadyAt(clock, *ParseTime("9999-12-31T23:59:59Z")), now + 24h);

  auto [ctx, cancel] = WithDeadline(Background(), SteadyAt(clock, expiry - 30s), clock);
  // At 269s the deadline is still 1s away; the next second fires it.
  clock.Advance(269s);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(RealClock, TimersFire) {
  Clock& clock = RealClock();
  // Bounds every wait by 60s of real time, so a timer that never fires fails the test instead of
  // hanging it.
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  Timer t = clock.NewTimer(1ms);
  EXPECT_TRUE(t.Wait(ctx).ok());
  EXPECT_TRUE(clock.Sleep(ctx, 1ms).ok());

  Chan<int> ch(1);
  clock.AfterFunc(1ms, [ch] { ch.TrySend(1); });
  EXPECT_EQ(ch.Recv(ctx).value(), 1);

  Ticker ticker = clock.NewTicker(1ms);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(ticker.C().Recv(ctx).has_value());
  ticker.Stop();

  Time now = clock.Now();
  EXPECT_GT(now.unix_seconds, 1700000000);
}

}  // namespace
}  // namespace vn
