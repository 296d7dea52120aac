/*
 * Exercises contexts through their public calls: cancellation down a tree of WithCancel children,
 * OnCancel registering and unregistering, a wait woken from another thread, deadlines on a
 * FakeClock and on the real clock, the eventfd from Fd(), and cancel racing registration.
 * Fake-clock tests move time by hand and read Pending() to see whether a deadline timer is still
 * armed, so they need no sleeps. Each test builds its own tree from Background().
 */
#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

// A zero timeout makes poll report readiness at this instant without blocking; true only when
// exactly one descriptor is returned with POLLIN set.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.CanBeDone());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Done().WaitFor(1ms));
  bool ran = false;
  // The registration lives to the end of the test, so the callback stays registered; it still
  // never runs because Background is never done.
  auto reg = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));

  // A child of a context that is already done starts done.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, dropped_runs = 0;
  auto reg = ctx.OnCancel([&] { runs++; });
  {
    // The registration is destroyed at the end of this block, before cancel, so this callback must
    // never run.
    auto dropped = ctx.OnCancel([&] { dropped_runs++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);

  int late_runs = 0;
  auto late = ctx.OnCancel([&] { late_runs++; });  // already done: runs at once
  EXPECT_EQ(late_runs, 1);
}

TEST(Context, CancelWakesWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> woke{false};
  // The thread holds its own copy of ctx; copies share one state, so the cancel on the main thread
  // still wakes it.
  std::thread waiter([&, ctx = ctx] {
    ctx.Done().Wait();
    woke = true;
  });
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  SteadyTime start = clock.SteadyNow();
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  auto [later, cancel_later] = WithTimeout(ctx, 1h, clock);  // the parent's earlier deadline wins
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), start + 5s);
  EXPECT_EQ(*child.Deadline(), start + 5s);
  EXPECT_EQ(*later.Deadline(), start + 5s);

  // At 4999ms the 5s deadline is still 1ms off; the next 1ms lands exactly on start + 5s, and the
  // context is done when the clock equals the deadline, not only after it.
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, CancelBeforeDeadlineKeepsCanceledAndStopsTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  // The 5s deadline is one pending timer on the fake clock; cancel must remove it, and the later
  // Advance past 5s must not turn ErrCanceled into ErrDeadlineExceeded.
  EXPECT_EQ(clock.Pending(), 1u);
  cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Background(), clock.SteadyNow() - 1s, clock);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, TimeoutPastTheClocksRangeIsNoDeadline) {
  FakeClock fake;
  // The same checks run on both clocks, since whether a time-out reaches past the range depends on
  // how far the clock already is from its start.
  for (Clock* clock : {static_cast<Clock*>(&fake), &RealClock()}) {
    // 2562047h reaches past the range once the steady clock is 47 minutes past its start.
    for (auto timeout : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(2562047h)}) {
      // For 2562047h a deadline may or may not be set, so the test only requires that a deadline,
      // if set, lies ahead; nanoseconds::max must set none.
      auto [ctx, cancel] = WithTimeout(Background(), timeout, *clock);
      EXPECT_FALSE(ctx.IsDone());
      if (ctx.Deadline()) EXPECT_GT(*ctx.Deadline(), clock->SteadyNow());
      if (timeout == std::chrono::nanoseconds::max()) EXPECT_FALSE(ctx.Deadline());
      // An earlier deadline of the parent still holds.
      auto [parent, cancel_parent] = WithTimeout(Background(), 1h, *clock);
      auto [child, cancel_child] = WithTimeout(parent, timeout, *clock);
      EXPECT_FALSE(child.IsDone());
      EXPECT_EQ(child.Deadline(), parent.Deadline());
    }
  }
}

TEST(Context, DeadlineOnRealClock) {
  // The 60s bound only keeps a broken timer from hanging the test; a working one fires after about
  // 5ms.
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(ctx.Done().WaitFor(60s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, FdBecomesReadableWhenDone) {
  auto [ctx, cancel] = WithCancel(Background());
  int fd = ctx.Eventfd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ctx.Fd(), fd);
  EXPECT_FALSE(Readable(fd));
  cancel();
  EXPECT_TRUE(Readable(fd));

  // Created after the context is done: readable from the start.
  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  // Fd is first asked for only after cancel_done, so it must already be readable when it is
  // created.
  EXPECT_TRUE(Readable(done.Fd()));
}

TEST(Context, ConcurrentCancelAndRegistration) {
  // Cancels race with registrations, unregistrations and children being made (run under TSan).
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> runs{0};
    // t1 registers callbacks and makes children while t2 cancels; each registration is dropped at
    // the end of its turn, so runs can be anywhere from 0 to 20 and is not checked.
    std::thread t1([&, ctx = ctx] {
      for (int i = 0; i < 20; i++) {
        auto reg = ctx.OnCancel([&] { runs++; });
        auto [child, cancel_child] = WithCancel(ctx);
        (void)child.Err();
      }
    });
    std::thread t2([&] { cancel(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(ctx.IsDone());
  }
}

}  // namespace
}  // namespace vn
