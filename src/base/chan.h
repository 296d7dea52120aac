// Channels and select: bounded queues between tasks, modelled on Go's channels.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vn {

// Send on a closed channel, or Recv from a closed and drained one.
extern const Error ErrClosedChannel;  // "send or receive on closed channel"
// RecvFor: nothing arrived in time.
extern const Error ErrRecvTimeout;  // "receive timed out"

// What TryRecv found: the value when there was one; when empty, Closed() tells a closed and drained
// channel from one that is merely empty for now.
template <typename T>
class TryRecvResult : public std::optional<T> {
 public:
  TryRecvResult(std::optional<T> v, bool closed) : std::optional<T>(std::move(v)), closed_(closed) {}
  bool Closed() const { return closed_; }

 private:
  bool closed_;
};

class Timer;
class Executor;

namespace detail {

// A one-shot-per-round wake-up shared by everything a Select waits on. Notify may be called with a
// channel's lock held: it must never block.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Notify();
  // Blocks until notified since the last Wait returned, then clears the flag.
  void Wait();
  // Like Wait, giving up (false) at `deadline`.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

struct ChanCore {
  explicit ChanCore(size_t c) : cap(c) {}
  std::mutex mu;
  std::condition_variable readable;  // a value arrived or the channel closed
  std::condition_variable writable;  // room appeared or the channel closed
  size_t cap;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;  // selects waiting for receive readiness

  void NotifyReadableLocked() {
    readable.notify_one();
    for (auto& w : waiters) w->Notify();
  }
  void AddWaiter(std::shared_ptr<Waiter> w) {
    std::lock_guard lock(mu);
    waiters.push_back(std::move(w));
  }
  void RemoveWaiter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    std::erase(waiters, w);
  }
};

// Wakes the condition variable `cv` (guarded by `mu`) when `ctx` is done; empty for Background().
CancelRegistration WakeOnDone(const Context& ctx, std::mutex& mu, std::condition_variable& cv);

}  // namespace detail

// A bounded, closable FIFO shared by handle. Capacity is at least 1.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("Chan: capacity must be at least 1");
  }

  // Queues `v` when there is room; false when full or closed. Never blocks.
  bool TrySend(T v) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->NotifyReadableLocked();
    return true;
  }

  // Waits for room. ErrClosedChannel when closed (before or while waiting), ctx.Err() when ctx is done.
  Error Send(const Context& ctx, T v) const {
    auto reg = detail::WakeOnDone(ctx, s_->mu, s_->writable);
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed) return ErrClosedChannel;
      if (Error e = ctx.Err()) {
        // We may have taken the wake-up meant for another sender: pass it on.
        if (s_->q.size() < s_->cap) s_->writable.notify_one();
        return e;
      }
      if (s_->q.size() < s_->cap) break;
      s_->writable.wait(lock);
    }
    s_->q.push_back(std::move(v));
    s_->NotifyReadableLocked();
    return {};
  }

  // The oldest value, if any. Never blocks.
  TryRecvResult<T> TryRecv() const {
    std::lock_guard lock(s_->mu);
    auto v = PopLocked();
    bool closed = !v && s_->closed;
    return TryRecvResult<T>(std::move(v), closed);
  }

  // Waits for a value. Values queued before Close are still delivered; afterwards ErrClosedChannel.
  // When ctx is done, ctx.Err() (checked first, so a busy channel cannot hold off a cancel).
  Result<T> Recv(const Context& ctx) const {
    auto reg = detail::WakeOnDone(ctx, s_->mu, s_->readable);
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (Error e = ctx.Err()) {
        if (!s_->q.empty()) s_->readable.notify_one();  // pass on a wake-up we may have taken
        return Fail(e);
      }
      if (auto v = PopLocked()) return std::move(*v);
      if (s_->closed) return Fail(ErrClosedChannel);
      s_->readable.wait(lock);
    }
  }

  // Like Recv, but waits no longer than `timeout` (real time): ErrRecvTimeout when nothing came. For
  // loops that must look at something else now and then, such as a peer's cancellation flag.
  Result<T> RecvFor(const Context& ctx, std::chrono::nanoseconds timeout) const {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    auto reg = detail::WakeOnDone(ctx, s_->mu, s_->readable);
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (Error e = ctx.Err()) {
        if (!s_->q.empty()) s_->readable.notify_one();
        return Fail(e);
      }
      if (auto v = PopLocked()) return std::move(*v);
      if (s_->closed) return Fail(ErrClosedChannel);
      if (s_->readable.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (auto v = PopLocked()) return std::move(*v);
        if (s_->closed) return Fail(ErrClosedChannel);
        return Fail(ErrRecvTimeout);
      }
    }
  }

  // No more sends; receivers drain what is queued. Closing twice is harmless.
  void Close() const {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->readable.notify_all();
    s_->writable.notify_all();
    for (auto& w : s_->waiters) w->Notify();
  }

  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->q.size();
  }
  size_t Cap() const { return s_->cap; }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  friend class Select;
  struct State : detail::ChanCore {
    explicit State(size_t c) : ChanCore(c) {}
    std::deque<T> q;
  };

  std::optional<T> PopLocked() const {
    if (s_->q.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->q.front()));
    s_->q.pop_front();
    s_->writable.notify_one();
    return v;
  }

  std::shared_ptr<State> s_;
};

// Waits for the first of several cases and runs its callback:
//   Select sel;
//   sel.Recv(jobs, [&](Job j) { ... }, [&] { /* jobs closed */ });
//   sel.Timer(debounce, [&] { ... });
//   sel.Done(ctx, [&] { ... });
//   sel.Wait();
// A Select may be waited on again and again (a loop body): it keeps referring to the same channels
// and timers, so a timer re-armed between turns is seen. A case can be switched off and on again
// (SetEnabled, what a nil channel does in a Go select), and Clear drops every case. When several cases
// are ready, the one checked first wins; the starting case rotates so no case starves.
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Ready when `ch` has a value (on_value gets it) or is closed and drained (on_closed runs, if given).
  template <typename T>
  Select& Recv(const Chan<T>& ch, std::type_identity_t<std::function<void(T)>> on_value,
               std::function<void()> on_closed = {}) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, std::move(on_value), std::move(on_closed)));
    return *this;
  }
  // Ready when the timer fires (its channel delivers).
  Select& Timer(const vn::Timer& timer, std::function<void()> fn);
  // Ready when ctx is done.
  Select& Done(const Context& ctx, std::function<void()> fn);

  // Switches the case with index `i` (in order added) off or on. A switched-off case is never ready.
  void SetEnabled(size_t i, bool enabled);
  // Drops every case, to build a different set.
  void Clear() { cases_.clear(); }
  // How many cases were added.
  size_t Size() const { return cases_.size(); }

  // Blocks until a case is ready, runs its callback and returns the case's index (in order added).
  // Waiting with every case switched off would block forever: std::logic_error.
  size_t Wait();
  // Like Wait but never blocks: -1 when nothing is ready.
  int TryWait();
  // Like Wait, but gives up after `timeout` (real time): -1 when nothing became ready.
  int WaitFor(std::chrono::nanoseconds timeout);

  // Keeps `value` alive as long as the Select and returns it: the place for what the callbacks refer
  // to when the Select is served (below) and so outlives the function that built it. Owned values are
  // destroyed after the cases, the last owned first.
  template <typename T>
  T& Own(T value) {
    auto p = std::make_shared<T>(std::move(value));
    T& r = *p;
    owned_.push_back(std::move(p));
    return r;
  }

  // Serves the Select on `ex` instead of blocking a thread in Wait: the loop
  //   while (!stop()) sel.Wait();  on_exit();
  // as turns on the executor. Each notification of a case posts at most one turn, so the Select never
  // runs on two threads at once; a turn runs every ready case, one after the other as Wait would, until
  // none is ready. Once `stop` holds (it is asked before a turn and after each callback), the cases are
  // dropped, `on_exit` runs and the owned values are destroyed, all in that last turn. Turns run as
  // the task that called Serve (CurrentTaskName). Every case is armed, switched on or not. This Select
  // is left empty. Never blocks. std::logic_error without a case.
  // The executor's threads are shared by every Select served on it, so a callback must be a short,
  // non-blocking turn: no file-system walk, no fsync, no network call, no lock held across I/O, no
  // wait on another queue. Work that can take long goes to a worker of its own and comes back to
  // the Select as a value on one of its channels.
  void Serve(Executor& ex, std::function<bool()> stop, std::function<void()> on_exit);

  ~Select();

 private:
  struct Case {
    bool enabled = true;
    virtual ~Case() = default;
    // Takes the case's event when ready (a received value stays held for Run).
    virtual bool Take() = 0;
    virtual void Run() = 0;
    virtual void Arm(const std::shared_ptr<detail::Waiter>& w) = 0;
    virtual void Disarm(const std::shared_ptr<detail::Waiter>& w) = 0;
  };

  template <typename T>
  struct RecvCase : Case {
    RecvCase(Chan<T> c, std::function<void(T)> v, std::function<void()> cl)
        : ch(std::move(c)), on_value(std::move(v)), on_closed(std::move(cl)) {}
    bool Take() override {
      std::lock_guard lock(ch.s_->mu);
      got = ch.PopLocked();
      return got.has_value() || ch.s_->closed;
    }
    void Run() override {
      if (got) {
        T v = std::move(*got);
        got.reset();
        if (on_value) on_value(std::move(v));
      } else if (on_closed) {
        on_closed();
      }
    }
    void Arm(const std::shared_ptr<detail::Waiter>& w) override { ch.s_->AddWaiter(w); }
    void Disarm(const std::shared_ptr<detail::Waiter>& w) override { ch.s_->RemoveWaiter(w); }

    Chan<T> ch;
    std::function<void(T)> on_value;
    std::function<void()> on_closed;
    std::optional<T> got;
  };

  struct DoneCase;
  class Served;

  int Poll();

  // Declared before cases_: the cases go first, then what they refer to.
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<std::unique_ptr<Case>> cases_;
  size_t start_ = 0;
};

}  // namespace vn
