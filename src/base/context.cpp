/*
 * Implements cancellable contexts as a tree of shared ContextState objects. A child subscribes to
 * its parent's cancellation through OnCancel and, for a deadline, arms an AfterFunc timer on a
 * given clock. Cancel records the first error, sets the done flag, wakes waiters through a
 * condition variable and an optional eventfd, then runs the registered callbacks one at a time
 * outside the lock, which is how cancellation spreads down to children. Resetting a
 * CancelRegistration removes its callback or waits until that callback, if it is running on
 * another thread, has finished.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace vn {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(bool can_be_done) : cancelable(can_be_done) {}
  ~ContextState() {
    timer.Stop();
    if (efd >= 0) ::close(efd);
  }

  // False only for the Background root; OnCancel on it registers nothing.
  const bool cancelable;
  // Inherited from the parent; replaced only by an earlier deadline of the child's own.
  std::optional<SteadyTime> deadline;
  CancelRegistration parent_reg;  // keeps us subscribed to the parent's cancellation
  Timer timer;                    // our own deadline, when earlier than the parent's

  // Atomic so that IsDone reads it without the lock; it is written only under mu.
  std::atomic<bool> done{false};
  mutable std::mutex mu;
  std::condition_variable done_cv;
  std::condition_variable callback_finished;
  Error err;
  int efd = -1;
  uint64_t next_id = 1;
  std::map<uint64_t, TaskFunc> callbacks;
  // Id of the callback Cancel is running, 0 when none; Unregister waits on it.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  void Cancel(const Error& why) {
    std::unique_lock lock(mu);
    // A second Cancel does nothing, so err keeps the first cause.
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    done.store(true, std::memory_order_release);
    if (efd >= 0) {
      uint64_t one = 1;
      // Makes the descriptor readable for anyone polling Fd(); the write's result is not checked.
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    }
    done_cv.notify_all();
    // Callbacks run one by one outside the lock so they may touch other contexts (children cancel
    // their own subtree from here) or unregister themselves.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      TaskFunc fn = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running_id = 0;
      callback_finished.notify_all();
    }
    // Released after unlocking: Reset unregisters from the parent, which takes the parent's mu,
    // and Stop unschedules on the clock.
    CancelRegistration reg = std::move(parent_reg);
    Timer t = std::move(timer);
    lock.unlock();
    reg.Reset();
    t.Stop();
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    // Not yet run: removed, so it will never run.
    if (callbacks.erase(id) > 0) return;
    if (running_thread == std::this_thread::get_id()) return;  // unregistering from inside the callback
    // The callback is running on another thread; waits so it has finished by the time Reset
    // returns.
    callback_finished.wait(lock, [&] { return running_id != id; });
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Drops the current registration before taking over the other one.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (state_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

bool DoneSignal::IsDone() const { return state_->done.load(std::memory_order_acquire); }

void DoneSignal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->done.load(); });
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) const {
  // Measured on std::chrono::steady_clock, so a FakeClock does not drive this wait.
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool DoneSignal::WaitUntil(SteadyTime t) const {
  std::unique_lock lock(state_->mu);
  return state_->done_cv.wait_until(lock, t, [&] { return state_->done.load(); });
}

Context Background() {
  // One shared root that nothing cancels.
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>(false);
  return Context(root);
}

Context::Context() : Context(Background()) {}

bool Context::IsDone() const { return state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  // Lock-free answer while not done.
  if (!IsDone()) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

bool Context::CanBeDone() const { return state_->cancelable; }

CancelRegistration Context::OnCancel(TaskFunc fn) const {
  if (!state_->cancelable) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // Already done: fn runs at once on the caller's thread, outside the lock, and nothing is
  // registered.
  fn();
  return {};
}

int Context::Fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->efd < 0) {
    // Created on first use; it starts at 1 when the context is already done, since Cancel writes
    // to it only when it exists.
    state_->efd = ::eventfd(state_->done.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->efd;
}

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent, const std::shared_ptr<ContextState>& parent_state) {
  auto child = std::make_shared<ContextState>(true);
  child->deadline = parent_state->deadline;
  if (parent_state->cancelable) {
    // Weak references, so the parent's callback list keeps neither the child nor the parent alive.
    std::weak_ptr<ContextState> weak = child;
    std::weak_ptr<ContextState> weak_parent = parent_state;
    CancelRegistration reg = parent.OnCancel([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (c && p) {
        Error why;
        {
          std::lock_guard lock(p->mu);
          // Read under the parent's lock; the parent set err before running its callbacks.
          why = p->err;
        }
        c->Cancel(why);
      }
    });
    // Stored under the child's lock, which Cancel also holds when it takes parent_reg.
    std::lock_guard lock(child->mu);
    child->parent_reg = std::move(reg);
  }
  return child;
}

CancelFunc CancelFn(const std::shared_ptr<ContextState>& s) {
  return [s] { s->Cancel(ErrCanceled); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent, parent.state_);
  return {Context(child), CancelFn(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock) {
  auto child = NewChild(parent, parent.state_);
  // Example: a parent deadline at now+5s and a requested one at now+10s keep the parent's; no
  // timer is armed.
  if (child->deadline && *child->deadline <= deadline) {
    // The parent's earlier deadline cancels us anyway.
    return {Context(child), CancelFn(child)};
  }
  child->deadline = deadline;
  auto wait = deadline - clock.SteadyNow();
  // A deadline already reached cancels the child at once, without a timer.
  if (wait <= std::chrono::nanoseconds::zero()) {
    child->Cancel(ErrDeadlineExceeded);
    return {Context(child), CancelFn(child)};
  }
  std::weak_ptr<ContextState> weak = child;
  // Weak, because an AfterFunc keeps its function alive until it fires.
  Timer t = clock.AfterFunc(wait, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(child->mu);
    // Stored only while not done; a Cancel that already ran has taken and stopped whatever timer
    // was there.
    if (!child->done.load()) child->timer = t;
  }
  // Stops the timer when the parent cancelled the child between arming and storing, so no entry
  // lingers.
  if (child->done.load()) t.Stop();  // cancelled by the parent meanwhile
  return {Context(child), CancelFn(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                                      Clock& clock) {
  const SteadyTime now = clock.SteadyNow();
  // A time-out that reaches past the clock's range is no deadline at all; the sum would wrap
  // around into the past and end the context at once.
  if (timeout > SteadyTime::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout, clock);
}

}  // namespace vn
