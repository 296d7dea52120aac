#include "base/clock.h"
#include "base/format.h"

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
  clock.Advance(4s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(), start + 5s);
  clock.Advance(1h);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);  // one-shot
  EXPECT_FALSE(t.Stop());
}

TEST(FakeClock, TimerResetAndStop) {
  FakeClock clock;
  SteadyTime start = clock.SteadyNow();
  Timer t = clock.NewTimer(5s);
  clock.Advance(4s);
  EXPECT_TRUE(t.Reset(10s));  // now due at 14s
  clock.Advance(9s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(), start + 14s);

  EXPECT_FALSE(t.Reset(1s));  // had fired: not pending
  EXPECT_TRUE(t.Stop());
  clock.Advance(1h);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);

  // A value delivered but not received is discarded by Reset: no stale fire.
  t.Reset(1s);
  clock.Advance(1s);
  ASSERT_EQ(t.C().Size(), 1u);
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

TEST(FakeClock, DroppedHandles) {
  FakeClock clock;
  { Ticker t = clock.NewTicker(1s); }
  { Timer t = clock.NewTimer(1s); }
  EXPECT_EQ(clock.Pending(), 0u);

  // A dropped AfterFunc still fires; one still pending when its clock goes is simply dropped.
  int runs = 0;
  clock.AfterFunc(1s, [&] { runs++; });
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  {
    FakeClock short_lived;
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
  EXPECT_EQ(now.nanos, 500000005);
  EXPECT_EQ(now.offset_seconds, 3600);

  bool fired = false;
  clock.AfterFunc(1h, [&] { fired = true; });
  SteadyTime before = clock.SteadyNow();
  clock.Set(Time{.unix_seconds = 1700000000 + 2 * 3600});
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.Now().unix_seconds, 1700000000 + 2 * 3600);

  before = clock.SteadyNow();
  clock.Set(start);  // back in wall time only
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.SteadyNow(), before);
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  {
    Error slept = Errorf("not yet");
    std::thread sleeper([&] { slept = clock.Sleep(Background(), 10s); });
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
  EXPECT_TRUE(Is(clock.Sleep(done, 0s), ErrCanceled));
  EXPECT_TRUE(clock.Sleep(Background(), 0s).ok());
}

TEST(RealClock, TimersFire) {
  Clock& clock = RealClock();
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
