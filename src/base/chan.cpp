/*
 * Implements the blocking side of channels and Select: a Waiter flag that any number of
 * notifications fire once per round, a context hook that wakes a channel's condition variable on
 * cancel, and Select's polling, waiting and serving. Wait and WaitFor poll first and, only when
 * nothing is ready, arm the enabled cases with one shared Waiter, sleep on it and disarm. Serve
 * moves the cases into a Served object whose waiter posts turns on an executor instead of waking a
 * thread, with flags keeping at most one turn queued or running.
 */
#include "base/chan.h"

#include "base/executor.h"
#include "base/task.h"

namespace vn {

const Error ErrClosedChannel = Error::New("send or receive on closed channel");
const Error ErrRecvTimeout = Error::New("receive timed out");

namespace detail {

// Sets fired_ under mu_ so a waiter checking it cannot miss the change; the wake-up is sent after
// the lock is released.
void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

// Clearing fired_ consumes the round: several Notify calls before this returns count as one.
void Waiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
  fired_ = false;
}

bool Waiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return fired_; })) return false;
  fired_ = false;
  return true;
}

// A context that can never be done gets an empty registration and no hook. The hook captures mu
// and cv by reference, so both must outlive the registration.
CancelRegistration WakeOnDone(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  if (!ctx.CanBeDone()) return {};
  // Taking the lock orders the wake-up after the waiter's check of ctx.Err(): no wake-up is lost.
  return ctx.OnCancel([&mu, &cv] {
    { std::lock_guard lock(mu); }
    // notify_all because waiters with other contexts may share cv; each rechecks its own ctx.Err()
    // and sleeps again.
    cv.notify_all();
  });
}

}  // namespace detail

struct Select::DoneCase : Case {
  DoneCase(Context c, std::function<void()> f) : ctx(std::move(c)), fn(std::move(f)) {}
  bool Take() override { return ctx.IsDone(); }
  void Run() override {
    if (fn) fn();
  }
  void Arm(const std::shared_ptr<detail::Waiter>& w) override {
    reg = ctx.OnCancel([w] { w->Notify(); });
  }
  void Disarm(const std::shared_ptr<detail::Waiter>&) override { reg.Reset(); }

  Context ctx;
  std::function<void()> fn;
  CancelRegistration reg;
};

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  cases_.push_back(std::make_unique<DoneCase>(ctx, std::move(fn)));
  return *this;
}

void Select::SetEnabled(size_t i, bool enabled) { cases_.at(i)->enabled = enabled; }

int Select::Poll() {
  size_t n = cases_.size();
  if (n == 0) return -1;
  // start_ advances on each call, so the scan's starting case rotates: n = 3 and start_ = 4 give
  // the order 1, 2, 0. Take on a receive case pops the value into the case, so the index returned
  // must be Run before the next Poll.
  size_t first = start_++ % n;
  for (size_t k = 0; k < n; k++) {
    size_t i = (first + k) % n;
    if (cases_[i]->enabled && cases_[i]->Take()) return static_cast<int>(i);
  }
  return -1;
}

int Select::TryWait() {
  int i = Poll();
  if (i >= 0) cases_[i]->Run();
  return i;
}

size_t Select::Wait() {
  // nanoseconds::max() means no deadline; WaitFor then returns only after a case ran, never -1.
  int i = WaitFor(std::chrono::nanoseconds::max());
  return static_cast<size_t>(i);
}

int Select::WaitFor(std::chrono::nanoseconds timeout) {
  int i = Poll();
  if (i < 0) {
    bool forever = timeout == std::chrono::nanoseconds::max();
    // Only an unbounded wait throws; a bounded one with every case off just times out.
    if (forever && std::none_of(cases_.begin(), cases_.end(), [](const auto& c) { return c->enabled; })) {
      throw std::logic_error("Select: Wait with no case switched on would block forever");
    }
    auto now = std::chrono::steady_clock::now();
    auto deadline = forever || timeout > std::chrono::steady_clock::time_point::max() - now
                        ? std::chrono::steady_clock::time_point::max()
                        : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    auto w = std::make_shared<detail::Waiter>();
    for (auto& c : cases_) {
      if (c->enabled) c->Arm(w);
    }
    // A notification between a poll and the wait leaves the waiter fired, so none is lost.
    while ((i = Poll()) < 0) {
      if (forever) {
        w->Wait();
      } else if (!w->WaitUntil(deadline)) {
        i = Poll();
        break;
      }
    }
    for (auto& c : cases_) {
      if (c->enabled) c->Disarm(w);
    }
    if (i < 0) return -1;
  }
  cases_[i]->Run();
  return i;
}

// Cases go first, then owned values from the back, so callbacks are destroyed before what they
// refer to.
Select::~Select() {
  cases_.clear();
  while (!owned_.empty()) owned_.pop_back();
}

// A Select being served: its cases, the state of its turns, and a reference to itself that keeps it
// alive while it is armed.
class Select::Served : public std::enable_shared_from_this<Select::Served> {
 public:
  Served(Executor& ex, std::function<bool()> stop, std::function<void()> on_exit)
      : ex_(ex), task_(CurrentTaskName()), stop_(std::move(stop)), on_exit_(std::move(on_exit)) {}

  void Start(Select& from) {
    sel_.cases_ = std::move(from.cases_);
    sel_.owned_ = std::move(from.owned_);
    sel_.start_ = from.start_;
    from.cases_.clear();
    from.owned_.clear();
    // self_ is the only strong owner until Finish; the waiter holds a weak pointer, so no cycle
    // keeps this alive.
    self_ = shared_from_this();
    waiter_ = std::make_shared<TurnWaiter>(weak_from_this());
    {
      std::lock_guard lock(mu_);
      scheduled_ = true;  // the first turn, posted below: notifications while arming add nothing
    }
    for (auto& c : sel_.cases_) c->Arm(waiter_);
    PostTurn();
  }

 private:
  struct TurnWaiter : detail::Waiter {
    explicit TurnWaiter(std::weak_ptr<Served> s) : served(std::move(s)) {}
    void Notify() override {
      if (auto s = served.lock()) s->Notified();
    }
    std::weak_ptr<Served> served;
  };

  // Three outcomes: after Finish nothing happens; during a turn dirty_ asks it to poll again;
  // otherwise a turn is posted unless one is already queued.
  void Notified() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (running_) {
        dirty_ = true;  // the running turn looks again before it ends
        return;
      }
      if (scheduled_) return;
      scheduled_ = true;
    }
    PostTurn();
  }

  void PostTurn() {
    // The closure's strong reference keeps the Served alive through Finish's reset of self_ until
    // the turn returns.
    ex_.Post(task_, [s = shared_from_this()] { s->Turn(); });
  }

  void Turn() {
    {
      std::lock_guard lock(mu_);
      scheduled_ = false;
      running_ = true;
      dirty_ = false;
    }
    for (;;) {
      if (stop_ && stop_()) return Finish();
      int i;
      while ((i = sel_.Poll()) >= 0) {
        sel_.cases_[i]->Run();
        if (stop_ && stop_()) return Finish();
      }
      // dirty_ was cleared when the turn began; checking it under mu_ here makes a notification
      // that arrived after the last Poll trigger another pass instead of being lost.
      std::lock_guard lock(mu_);
      if (!dirty_) {
        running_ = false;
        return;
      }
      dirty_ = false;
    }
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      // finished_ is set first so Notified stops posting turns while the cases are disarmed.
      finished_ = true;
    }
    for (auto& c : sel_.cases_) c->Disarm(waiter_);
    sel_.cases_.clear();
    if (on_exit_) on_exit_();
    stop_ = nullptr;
    on_exit_ = nullptr;
    while (!sel_.owned_.empty()) sel_.owned_.pop_back();
    self_.reset();  // the running turn's own reference keeps this alive until it returns
  }

  Executor& ex_;
  const std::string task_;
  std::function<bool()> stop_;
  std::function<void()> on_exit_;
  Select sel_;
  std::shared_ptr<TurnWaiter> waiter_;
  std::shared_ptr<Served> self_;
  std::mutex mu_;
  bool scheduled_ = false;  // a turn is queued on the executor
  bool running_ = false;    // a turn is running
  bool dirty_ = false;      // notified while a turn ran
  bool finished_ = false;
};

void Select::Serve(Executor& ex, std::function<bool()> stop, std::function<void()> on_exit) {
  if (cases_.empty()) throw std::logic_error("Select: Serve with no case would never run");
  auto served = std::make_shared<Served>(ex, std::move(stop), std::move(on_exit));
  served->Start(*this);
}

}  // namespace vn
