/*
 * Builds one-shot timers and periodic tickers on top of a clock's Schedule/Unschedule pair, and
 * provides two clocks: a real one driven by a single background thread and a fake one driven by
 * Advance. A Timer or Ticker handle shares a state object that holds a mutex, the pending schedule
 * id and a generation counter. Every arm, stop or reset bumps the generation, and a scheduled
 * callback acts only when its captured generation still matches and an entry is still pending, so
 * late firings from earlier armings are discarded. Both clocks keep entries in a map ordered by
 * (instant, id), with a second map from id to instant so that Unschedule can find an entry by id
 * alone.
 */
#include "base/clock.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/signals.h"

namespace vn {

namespace {

// Returned by C() on a handle with no state; nothing in this file sends on it, so a receive from
// it never completes.
const Chan<SteadyTime>& NeverChan() {
  static const Chan<SteadyTime> never(1);
  return never;
}

// Empties buffered values, so a value delivered by an earlier arming is not seen after Stop or
// Reset.
void Drain(const Chan<SteadyTime>& c) {
  while (c.TryRecv()) {
  }
}

}  // namespace

namespace detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
  explicit TimerState(Clock* c) : clock(c) {}
  ~TimerState() {
    // Removes the pending entry, if any, once the last reference goes; for a channel timer that
    // happens when the last handle is dropped.
    if (id != 0) clock->Unschedule(id);
  }

  // Caller holds mu.
  void ArmLocked(std::chrono::nanoseconds d) {
    // The generation captured by the callback; any later disarm or arm bumps gen, and Fire then
    // ignores this firing.
    uint64_t g = ++gen;
    SteadyTime when = clock->SteadyNow() + d;
    if (fn) {
      // The function form keeps itself alive until it fires or is stopped.
      id = clock->Schedule(when, [self = shared_from_this(), g] { self->Fire(g); });
    } else {
      // Holds only a weak reference, so dropping every handle frees the state, and its destructor
      // unschedules the entry.
      id = clock->Schedule(when, [weak = weak_from_this(), g] {
        if (auto self = weak.lock()) self->Fire(g);
      });
    }
  }

  // Caller holds mu. True when an arming was pending.
  bool DisarmLocked() {
    bool pending = id != 0;
    if (pending) clock->Unschedule(id);
    id = 0;
    // Bumped even when nothing was pending, so a callback already taken off the queue and waiting
    // on mu sees a stale generation and delivers nothing.
    gen++;
    Drain(c);
    return pending;
  }

  void Fire(uint64_t g) {
    std::shared_ptr<TaskFunc> run;
    {
      std::lock_guard lock(mu);
      if (g != gen || id == 0) return;  // stopped or re-armed since
      // Cleared before delivering, so a Stop or Reset from here on reports the timer as no longer
      // pending.
      id = 0;
      if (fn) {
        // Copied under the lock and called after it is released, so the function may Reset or Stop
        // its own timer without locking mu twice.
        run = fn;
      } else {
        // Non-blocking: when a value is already buffered (capacity 1), this one is dropped.
        c.TrySend(clock->SteadyNow());
      }
    }
    if (run) (*run)();
  }

  Clock* const clock;
  std::mutex mu;
  uint64_t id = 0;  // pending clock entry, 0 when none
  uint64_t gen = 0;
  // Shared so that a re-armed AfterFunc can run again while a firing still holds it.
  std::shared_ptr<TaskFunc> fn;
  Chan<SteadyTime> c{1};
};

// Each tick schedules the next one, so at most one entry per ticker is pending at a time.
struct TickerState : std::enable_shared_from_this<TickerState> {
  explicit TickerState(Clock* c) : clock(c) {}
  ~TickerState() {
    if (id != 0) clock->Unschedule(id);
  }

  void ScheduleLocked(SteadyTime when) {
    // Captures the planned instant as well as the generation, so the next tick is planned from
    // that instant rather than from when the callback ran, and lateness does not accumulate.
    id = clock->Schedule(when, [weak = weak_from_this(), g = gen, when] {
      if (auto self = weak.lock()) self->Tick(g, when);
    });
  }

  void Tick(uint64_t g, SteadyTime when) {
    std::lock_guard lock(mu);
    if (g != gen || id == 0) return;
    SteadyTime now = clock->SteadyNow();
    c.TrySend(now);
    SteadyTime next = when + period;
    // Example: with period 2s, a tick planned for 10s that runs at 15s gives next = 12s; (15-12)/2
    // = 1 by integer division, plus 1 gives 2 periods, so next = 16s, the first point on the
    // original grid after now.
    if (next <= now) next += period * ((now - next) / period + 1);  // far behind: drop the missed ticks
    ScheduleLocked(next);
  }

  Clock* const clock;
  std::mutex mu;
  uint64_t id = 0;
  uint64_t gen = 0;
  std::chrono::nanoseconds period{};
  Chan<SteadyTime> c{1};
};

}  // namespace detail

// ---- Timer ----

const Chan<SteadyTime>& Timer::C() const { return s_ ? s_->c : NeverChan(); }

// Disarms and re-arms under one hold of mu, so no firing from the old arming can slip in between;
// the result comes from the disarm.
bool Timer::Reset(std::chrono::nanoseconds d) const {
  if (!s_) throw std::logic_error("Timer: Reset on a timer made without a clock (use Clock::NewStoppedTimer)");
  std::lock_guard lock(s_->mu);
  bool pending = s_->DisarmLocked();
  s_->ArmLocked(d);
  return pending;
}

bool Timer::Stop() const {
  // A handle without state has nothing pending.
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->DisarmLocked();
}

// Only the done branch sets err, so when the timer fires first the returned Error is empty.
Error Timer::Wait(const Context& ctx) const {
  Error err;
  Select sel;
  sel.Timer(*this, [] {});
  sel.Done(ctx, [&] { err = ctx.Err(); });
  sel.Wait();
  return err;
}

// ---- Ticker ----

const Chan<SteadyTime>& Ticker::C() const { return s_ ? s_->c : NeverChan(); }

void Ticker::Reset(std::chrono::nanoseconds period) const {
  // Unlike Timer::Reset, a Ticker with no state ignores Reset silently.
  if (!s_) return;
  if (period <= std::chrono::nanoseconds::zero()) throw std::invalid_argument("Ticker: period must be positive");
  std::lock_guard lock(s_->mu);
  if (s_->id != 0) s_->clock->Unschedule(s_->id);
  s_->gen++;
  Drain(s_->c);
  s_->period = period;
  // The first tick comes one full period after now, never at once.
  s_->ScheduleLocked(s_->clock->SteadyNow() + period);
}

void Ticker::Stop() const {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->id != 0) s_->clock->Unschedule(s_->id);
  s_->id = 0;
  s_->gen++;
  Drain(s_->c);
}

// ---- Clock ----

Timer Clock::NewTimer(std::chrono::nanoseconds d) {
  auto s = std::make_shared<detail::TimerState>(this);
  std::lock_guard lock(s->mu);
  // ArmLocked expects mu held, and shared_from_this needs the state to be owned by a shared_ptr,
  // which make_shared guarantees.
  s->ArmLocked(d);
  return Timer(s);
}

// id stays 0 until the first Reset, so Stop returns false before then.
Timer Clock::NewStoppedTimer() { return Timer(std::make_shared<detail::TimerState>(this)); }

Timer Clock::AfterFunc(std::chrono::nanoseconds d, TaskFunc fn) {
  auto s = std::make_shared<detail::TimerState>(this);
  std::lock_guard lock(s->mu);
  // A null fn becomes a no-op so that Fire can always call it.
  s->fn = std::make_shared<TaskFunc>(fn ? std::move(fn) : TaskFunc([] {}));
  s->ArmLocked(d);
  return Timer(s);
}

Ticker Clock::NewTicker(std::chrono::nanoseconds period) {
  Ticker t(std::make_shared<detail::TickerState>(this));
  // Reset validates the period (non-positive periods throw from here) and schedules the first
  // tick.
  t.Reset(period);
  return t;
}

Error Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // A context that is already done wins, even for a zero d.
  if (Error e = ctx.Err()) return e;
  if (d <= std::chrono::nanoseconds::zero()) return {};
  Timer t = NewTimer(d);
  Error err = t.Wait(ctx);
  // Needed when ctx ended first, so the timer's entry does not linger on the clock.
  t.Stop();
  return err;
}

Select& Select::Timer(const vn::Timer& timer, std::function<void()> fn) {
  // The instant is discarded; with a null fn the value is still consumed.
  return Recv<SteadyTime>(timer.C(), [fn = std::move(fn)](SteadyTime) {
    if (fn) fn();
  });
}

SteadyTime SteadyAt(Clock& clock, const Time& t) {
  SteadyTime now = clock.SteadyNow();
  std::chrono::nanoseconds d = t.Sub(clock.Now());
  // Keep far instants representable: a year either way is as good as never or long past.
  constexpr std::chrono::nanoseconds kYear = std::chrono::hours(24 * 366);
  // Example: a wall instant 300s after the clock's wall now gives steady now + 300s; a wall time
  // decades away is clamped to now ± 366 days.
  return now + std::clamp(d, -kYear, kYear);
}

// ---- RealClock ----

namespace {

class RealClockImpl final : public Clock {
 public:
  Time Now() override { return Time::Now(); }

  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }

  uint64_t Schedule(SteadyTime when, TaskFunc fn) override {
    // The timer thread starts only on the first Schedule and runs for the life of the process.
    std::call_once(started_, [this] { detail::StartThreadWithSignalsBlocked([this] { Loop(); }).detach(); });
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    // The thread is woken only when the new entry becomes the earliest; otherwise its current wait
    // already ends no later than this entry's instant.
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Unschedule(uint64_t id) override {
    TaskFunc dropped;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    // queue_ and index_ are changed together under mu_, so this find succeeds whenever the index
    // lookup did.
    auto q = queue_.find({it->second, id});
    dropped = std::move(q->second);
    queue_.erase(q);
    index_.erase(it);
    return true;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "vn-timers");
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        // Spurious wakeups simply loop back and re-check the queue.
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        // A copy: wait_until reads the instant again after waking, when Unschedule may have
        // erased the entry it came from.
        const SteadyTime due = it->first.first;
        cv_.wait_until(lock, due);
        continue;
      }
      // Both maps are updated before unlocking, so an Unschedule of this id returns false once the
      // function has been taken to run.
      TaskFunc fn = std::move(it->second);
      index_.erase(it->first.second);
      queue_.erase(it);
      lock.unlock();
      fn();
      // Destroyed before relocking, because captured objects' destructors may call Unschedule,
      // which takes mu_.
      fn = nullptr;
      lock.lock();
    }
  }

  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, uint64_t>, TaskFunc> queue_;
  std::map<uint64_t, SteadyTime> index_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may still fire while other statics are torn down at exit.
  static RealClockImpl* const clock = new RealClockImpl();
  return *clock;
}

// ---- FakeClock ----

FakeClock::FakeClock() : FakeClock(Time{.unix_seconds = 1735689600, .nanos = 0, .offset_seconds = 0}) {}

// Now() is wall_base_ plus (steady_ − steady_base_), so it reads start until steady time moves.
FakeClock::FakeClock(Time start)
    : steady_(SteadyTime(std::chrono::hours(1))), wall_base_(start), steady_base_(steady_) {}

FakeClock::~FakeClock() {
  // Dropping the pending entries may end timers, which unschedule themselves: let them find nothing.
  decltype(queue_) pending;
  {
    std::lock_guard lock(mu_);
    // Destroyed at scope end, after mu_ is released, because destroying the functions' captures
    // may call Unschedule, which takes mu_.
    pending = std::move(queue_);
    // A moved-from map is valid but unspecified, so it is cleared explicitly.
    queue_.clear();
    index_.clear();
  }
}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  // Example: start wall time W, then Advance(1500ms) gives W + 1.5s.
  return wall_base_.Add(steady_ - steady_base_);
}

SteadyTime FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  // Callbacks run while this is held, so a callback that called Advance or Set would lock it again
  // on the same thread.
  std::lock_guard advancing(advance_mu_);
  SteadyTime target;
  {
    std::lock_guard lock(mu_);
    // A negative d counts as zero: steady time never goes back.
    target = steady_ + std::max(d, std::chrono::nanoseconds::zero());
  }
  for (;;) {
    TaskFunc fn;
    {
      std::lock_guard lock(mu_);
      // Takes one entry per pass, so an entry scheduled by a callback for an instant before target
      // still runs in this Advance, in order.
      auto it = queue_.begin();
      if (it == queue_.end() || it->first.first > target) {
        steady_ = target;
        break;
      }
      // An entry scheduled for an instant already past runs at the current time instead of moving
      // steady_ back.
      steady_ = std::max(steady_, it->first.first);
      fn = std::move(it->second);
      index_.erase(it->first.second);
      queue_.erase(it);
    }
    changed_.notify_all();
    // Runs without mu_, so the callback can Schedule, Unschedule and read the clock.
    fn();
  }
  changed_.notify_all();
}

void FakeClock::Set(Time t) {
  std::chrono::nanoseconds delta = t.Sub(Now());
  // A backward Set skips Advance; the rebase below then changes only the wall time.
  if (delta > std::chrono::nanoseconds::zero()) Advance(delta);
  std::lock_guard advancing(advance_mu_);
  std::lock_guard lock(mu_);
  wall_base_ = t;
  // Rebases the wall time on the current steady instant, so later readings count forward from t.
  steady_base_ = steady_;
}

bool FakeClock::BlockUntil(size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is rechecked on every changed_ notification; returns false if `timeout` passes
  // first.
  return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= n; });
}

size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t FakeClock::Schedules() {
  std::lock_guard lock(mu_);
  // next_id_ starts at 1 and each Schedule increments it once, so this is the number of Schedule
  // calls.
  return next_id_ - 1;
}

bool FakeClock::BlockUntilSchedules(uint64_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return next_id_ - 1 >= n; });
}

uint64_t FakeClock::Schedule(SteadyTime when, TaskFunc fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
  }
  changed_.notify_all();
  return id;
}

bool FakeClock::Unschedule(uint64_t id) {
  TaskFunc dropped;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto q = queue_.find({it->second, id});
    dropped = std::move(q->second);
    queue_.erase(q);
    index_.erase(it);
  }
  changed_.notify_all();
  return true;
}

}  // namespace vn
