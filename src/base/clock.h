// An injectable clock: wall and steady time, one-shot timers, tickers and sleeps. Code takes a Clock&
// (RealClock() in production) so tests drive time with a FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vn {

namespace detail {
struct TimerState;
struct TickerState;
}  // namespace detail

// A one-shot timer. When it fires, C() delivers the firing instant (or, for AfterFunc, the function
// runs). After Stop or Reset returns, no value from an earlier arming is delivered. The channel stays
// the same across re-armings, so a Select built once sees every later arming.
class Timer {
 public:
  // Inert: never fires, and Reset throws std::logic_error (it has no clock to arm on). A timer that
  // starts absent comes from Clock::NewStoppedTimer.
  Timer() = default;

  // Channel form only; capacity 1.
  const Chan<SteadyTime>& C() const;
  // Re-arms to fire after `d` from now (for AfterFunc, the function runs again). True when it was still
  // pending.
  bool Reset(std::chrono::nanoseconds d) const;
  // Disarms. True when it was still pending (so it will now never fire).
  bool Stop() const;
  // Blocks until the timer fires or ctx is done (then ctx.Err()).
  Error Wait(const Context& ctx) const;

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> s_;
};

// Delivers the instant on C() every period; a tick is dropped when the previous one was not yet
// received. Stops when Stop() is called or the last handle goes.
class Ticker {
 public:
  Ticker() = default;
  const Chan<SteadyTime>& C() const;
  void Reset(std::chrono::nanoseconds period) const;
  void Stop() const;

 private:
  friend class Clock;
  explicit Ticker(std::shared_ptr<detail::TickerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TickerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time.
  virtual Time Now() = 0;
  // Monotonic time; deadlines and timers use it.
  virtual SteadyTime SteadyNow() = 0;

  Timer NewTimer(std::chrono::nanoseconds d);
  // A timer that is not armed until its first Reset (a debounce that waits for the first change).
  Timer NewStoppedTimer();
  // Runs `fn` once after `d` (unless stopped first), on the clock's timer thread (inside Advance for a
  // fake clock): keep it short and never block in it. It fires even when the handle is dropped.
  Timer AfterFunc(std::chrono::nanoseconds d, TaskFunc fn);
  // Period must be positive.
  Ticker NewTicker(std::chrono::nanoseconds period);
  // Waits `d`; ctx.Err() when ctx is done first.
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d);

  // Scheduler seam implemented by each clock: runs `fn` (on the timer thread) at `when`.
  // Unschedule returns true when the entry was still pending and is now removed.
  virtual uint64_t Schedule(SteadyTime when, TaskFunc fn) = 0;
  virtual bool Unschedule(uint64_t id) = 0;
};

// The process-wide real clock.
Clock& RealClock();

// The steady instant at which `clock` will read the wall time `t` (in the past when `t` is): a deadline
// from a wall-clock instant, such as a presigned URL's expiry, for WithDeadline on the same clock.
SteadyTime SteadyAt(Clock& clock, const Time& t);

// A clock that moves only when told to. Timers, tickers, sleeps and deadline contexts on it fire
// synchronously inside Advance/Set, in time order (callbacks must not call Advance or Set). The clock
// must outlive the timers and contexts made from it.
class FakeClock : public Clock {
 public:
  // Starts at 2025-01-01T00:00:00Z unless given a start time.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  Time Now() override;
  SteadyTime SteadyNow() override;

  // Moves time forward by `d`, firing every timer that comes due (each at its own instant) before returning.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time. Moving forward advances steady time by as much (firing timers); moving back
  // changes only the wall time, as steady time never goes back.
  void Set(Time t);

  // Waits (real time, bounded by `timeout`) until at least `n` timers, tickers or sleeps are pending on
  // this clock, so a test knows a task has reached its wait before it advances time.
  bool BlockUntil(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(60));
  // How many timers, tickers and sleeps are pending.
  size_t Pending();
  // How many times anything was scheduled on this clock so far: each arming or re-arming of a timer, each
  // tick a ticker schedules, each sleep, each deadline. A debounce test reads it to see a timer restart.
  uint64_t Schedules();
  // Waits (real time, bounded by `timeout`) until Schedules() reaches `n`.
  bool BlockUntilSchedules(uint64_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(60));

  uint64_t Schedule(SteadyTime when, TaskFunc fn) override;
  bool Unschedule(uint64_t id) override;

 private:
  std::mutex advance_mu_;  // one Advance/Set at a time
  std::mutex mu_;
  std::condition_variable changed_;
  SteadyTime steady_;
  Time wall_base_;          // wall time at steady_base_
  SteadyTime steady_base_;
  uint64_t next_id_ = 1;  // also counts the schedules
  // Ordered by (when, id): equal instants fire in scheduling order.
  std::map<std::pair<SteadyTime, uint64_t>, TaskFunc> queue_;
  std::map<uint64_t, SteadyTime> index_;
};

}  // namespace vn
