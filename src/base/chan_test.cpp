/*
 * Tests channels and Select against what their headers promise: capacity and close rules, draining
 * after Close, the closed-versus-empty result of TryRecv, bounded and context-aware receives, and
 * waking a blocked Recv, Send or Select from another thread. Blocking cases run the waiting side
 * on a thread or Task while the test thread acts, then join, so a lost wake-up shows as a hang.
 * Select tests cover picking the ready case, switching cases off and on, and rotation between
 * always-ready cases.
 */
#include "base/chan.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

// Capacity 2: two sends fill it and a third fails; one receive frees a slot so 3 fits again.
TEST(Chan, TrySendRespectsCapacityAndClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Zero capacity is refused at construction.
  EXPECT_THROW(Chan<int>(0), std::invalid_argument);
}

TEST(Chan, CloseStillDeliversQueuedValues) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  ch.Close();  // harmless
  Context bg = Background();
  // Send checks closed before room, so it fails though a slot is free (capacity 3, two queued).
  EXPECT_TRUE(Is(ch.Send(bg, "c"), ErrClosedChannel));
  EXPECT_EQ(ch.Recv(bg).value(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  // Only after both queued values are taken does Recv report the close.
  auto end = ch.Recv(bg);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrClosedChannel));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, TryRecvTellsClosedFromEmpty) {
  Chan<int> ch(2);
  auto empty = ch.TryRecv();
  EXPECT_FALSE(empty.has_value());
  EXPECT_FALSE(empty.Closed());
  ch.TrySend(1);
  ch.Close();
  auto last = ch.TryRecv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 1);
  // The last queued value comes back with Closed() false; only the read after it reports the
  // close.
  EXPECT_FALSE(last.Closed());
  auto end = ch.TryRecv();
  EXPECT_FALSE(end.has_value());
  EXPECT_TRUE(end.Closed());
}

TEST(Chan, RecvForIsBounded) {
  Chan<int> ch(1);
  Context bg = Background();
  // Nothing queued and not closed: the 1 ms deadline passes and the final re-check finds nothing.
  auto timed_out = ch.RecvFor(bg, 1ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(Is(timed_out.error(), ErrRecvTimeout));

  ch.TrySend(3);
  // now + nanoseconds::max() would overflow; the deadline clamps to time_point::max(), and the
  // queued value returns without waiting.
  EXPECT_EQ(ch.RecvFor(bg, std::chrono::nanoseconds::max()).value(), 3);  // no overflow

  // A value or a close arriving from elsewhere ends the wait long before the bound.
  Task sender = Go("sender", [ch] { ch.TrySend(4); });
  // The 1h bound is far beyond the test's run, so passing means the send woke the receiver.
  EXPECT_EQ(ch.RecvFor(bg, 1h).value(), 4);
  sender.Join();
  Task closer = Go("closer", [ch] { ch.Close(); });
  EXPECT_TRUE(Is(ch.RecvFor(bg, 1h).error(), ErrClosedChannel));
  closer.Join();

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // An already canceled context returns its error before the empty channel is looked at.
  EXPECT_TRUE(Is(Chan<int>(1).RecvFor(ctx, 1h).error(), ErrCanceled));
}

TEST(Chan, RecvWokenByCancelCloseAndSend) {
  struct Case {
    const char* name;
    std::function<void(Chan<int>&, const std::function<void()>&)> act;
    Error want;  // empty: a value arrives
  };
  const std::vector<Case> cases = {
      {"cancel", [](Chan<int>&, const std::function<void()>& cancel) { cancel(); }, ErrCanceled},
      {"close", [](Chan<int>& ch, const std::function<void()>&) { ch.Close(); }, ErrClosedChannel},
      {"send", [](Chan<int>& ch, const std::function<void()>&) { ch.TrySend(7); }, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(1);
    auto [ctx, cancel] = WithCancel(Background());
    Result<int> got = 0;
    // ctx is taken by copy through an init-capture; ch and got are shared by reference and read
    // only after join.
    std::thread receiver([&, ctx = ctx] { got = ch.Recv(ctx); });
    // The action may land before or after the receiver blocks; Recv checks ctx, queue and close
    // before waiting, so both orders end the same.
    c.act(ch, cancel);
    receiver.join();
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), c.want));
    } else {
      EXPECT_EQ(got.value(), 7);
    }
  }
}

TEST(Chan, RecvWokenByDeadlineOnFakeClock) {
  FakeClock clock;
  Chan<int> ch(1);
  // The deadline follows the fake clock, so it passes only when Advance moves it; no real time
  // elapses.
  auto [ctx, cancel] = WithTimeout(Background(), 30s, clock);
  Result<int> got = 0;
  std::thread receiver([&, ctx = ctx] { got = ch.Recv(ctx); });
  clock.Advance(30s);
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
}

TEST(Chan, CanceledContextWinsOverQueuedValue) {
  Chan<int> ch(1);
  ch.TrySend(1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Recv checks ctx.Err() before popping, so the queued value does not beat the cancel and stays
  // queued; Send likewise fails without adding, so the size stays 1.
  EXPECT_TRUE(Is(ch.Recv(ctx).error(), ErrCanceled));
  EXPECT_TRUE(Is(ch.Send(ctx, 2), ErrCanceled));
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Chan, SendWaitsForRoomOrClose) {
  Chan<int> ch(1);
  Context bg = Background();
  ASSERT_TRUE(ch.TrySend(1));
  Error sent;
  // The channel is full (capacity 1 holding 1), so Send waits until the first Recv frees the slot;
  // values arrive in order 1, 2.
  std::thread sender([&] { sent = ch.Send(bg, 2); });
  EXPECT_EQ(ch.Recv(bg).value(), 1);
  EXPECT_EQ(ch.Recv(bg).value(), 2);
  sender.join();
  EXPECT_TRUE(sent.ok());

  ASSERT_TRUE(ch.TrySend(3));
  std::thread blocked([&] { sent = ch.Send(bg, 4); });
  // The sender waits on writable; Close wakes it with ErrClosedChannel instead of room.
  ch.Close();
  blocked.join();
  EXPECT_TRUE(Is(sent, ErrClosedChannel));
}

TEST(Chan, ManyProducersAndConsumers) {
  Chan<int> ch(4);
  Context bg = Background();
  // Four producers each send 1..2000; the expected sum is 4 * 2000 * 2001 / 2 = 8,004,000.
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; i++) ASSERT_TRUE(ch.Send(bg, i).ok());
    });
  }
  for (int c = 0; c < 3; c++) {
    threads.emplace_back([&] {
      for (;;) {
        auto v = ch.Recv(bg);
        if (!v) return;
        sum += *v;
        received++;
      }
    });
  }
  for (int p = 0; p < kProducers; p++) threads[p].join();
  // Close comes only after every producer joined, so no Send meets a closed channel and consumers
  // stop only once the queue drains.
  ch.Close();
  for (size_t t = kProducers; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Select, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::string seen;
  Select sel;
  sel.Recv(a, [&](int v) { seen = "a" + std::to_string(v); });
  sel.Recv(b, [&](int v) { seen = "b" + std::to_string(v); }, [&] { seen = "b closed"; });
  sel.Done(ctx, [&] { seen = "done"; });

  EXPECT_EQ(sel.TryWait(), -1);
  b.TrySend(5);
  // Index 1 is the second case added, b.
  EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(seen, "b5");
  a.TrySend(6);
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(seen, "a6");
  b.Close();
  // b is closed with nothing queued, so its case is ready and runs on_closed.
  EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(seen, "b closed");
}

TEST(Select, WokenFromOtherThreads) {
  struct Case {
    const char* name;
    size_t want;
  };
  // Each entry wakes the same three-case Select from a different source; want is the index of the
  // case expected to run.
  for (const Case& c : {Case{"send", 0}, Case{"cancel", 1}, Case{"timer", 2}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Chan<int> ch(1);
    auto [ctx, cancel] = WithCancel(Background());
    Timer timer = clock.NewTimer(1s);
    int value = 0;
    bool done = false, fired = false;
    Select sel;
    sel.Recv(ch, [&](int v) { value = v; });
    sel.Done(ctx, [&] { done = true; });
    sel.Timer(timer, [&] { fired = true; });
    size_t got = 99;
    std::thread waiter([&] { got = sel.Wait(); });
    if (c.want == 0) ch.TrySend(9);
    if (c.want == 1) cancel();
    // The timer set for 1s on the fake clock fires only when Advance reaches it.
    if (c.want == 2) clock.Advance(1s);
    waiter.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(value, c.want == 0 ? 9 : 0);
    EXPECT_EQ(done, c.want == 1);
    EXPECT_EQ(fired, c.want == 2);
  }
}

TEST(Select, CasesSwitchOffAndOn) {
  Chan<int> a(1), b(1);
  std::string seen;
  Select sel;
  sel.Recv(a, [&](int v) { seen = "a" + std::to_string(v); });
  sel.Recv(b, [&](int v) { seen = "b" + std::to_string(v); });
  ASSERT_EQ(sel.Size(), 2u);
  a.TrySend(1);
  sel.SetEnabled(0, false);
  EXPECT_EQ(sel.TryWait(), -1);  // a is ready but switched off
  // A bounded wait with the only ready case off times out rather than throwing.
  EXPECT_EQ(sel.WaitFor(1ms), -1);
  Task sender = Go("sender", [b] { b.TrySend(2); });
  EXPECT_EQ(sel.Wait(), 1u);  // blocks on b alone
  sender.Join();
  EXPECT_EQ(seen, "b2");
  sel.SetEnabled(0, true);
  // Switched on again, a's value queued since before is taken at once.
  EXPECT_EQ(sel.WaitFor(1h), 0);
  EXPECT_EQ(seen, "a1");
  EXPECT_EQ(a.Size(), 0u);

  sel.SetEnabled(0, false);
  sel.SetEnabled(1, false);
  EXPECT_THROW(sel.Wait(), std::logic_error);  // would block forever
  // Only two cases exist, so index 2 is out of range.
  EXPECT_THROW(sel.SetEnabled(2, true), std::out_of_range);
  sel.Clear();
  EXPECT_EQ(sel.Size(), 0u);
  b.TrySend(3);
  // After Clear the new case gets index 0.
  sel.Recv(b, [&](int v) { seen = "b" + std::to_string(v); });
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(seen, "b3");
}

TEST(Select, ReadyCasesTakeTurns) {
  Chan<int> a(1), b(1);
  a.TrySend(1);
  b.TrySend(2);
  Select sel;
  int got_a = 0, got_b = 0;
  sel.Recv(a, [&](int) {
    got_a++;
    a.TrySend(1);
  });
  sel.Recv(b, [&](int) {
    got_b++;
    b.TrySend(2);
  });
  // Each callback refills its own channel, so both are ready on every Wait; the starting index
  // advances once per Wait here, so the winners alternate between a and b.
  for (int i = 0; i < 10; i++) sel.Wait();
  EXPECT_GT(got_a, 0);
  EXPECT_GT(got_b, 0);
}

}  // namespace
}  // namespace vn
