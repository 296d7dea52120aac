#include "base/chan.h"

namespace vn {

const Error ErrClosedChannel = Error::New("send or receive on closed channel");
const Error ErrRecvTimeout = Error::New("receive timed out");

namespace detail {

void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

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

CancelRegistration WakeOnDone(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  if (!ctx.CanBeDone()) return {};
  // Taking the lock orders the wake-up after the waiter's check of ctx.Err(): no wake-up is lost.
  return ctx.OnCancel([&mu, &cv] {
    { std::lock_guard lock(mu); }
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
  int i = WaitFor(std::chrono::nanoseconds::max());
  return static_cast<size_t>(i);
}

int Select::WaitFor(std::chrono::nanoseconds timeout) {
  int i = Poll();
  if (i < 0) {
    bool forever = timeout == std::chrono::nanoseconds::max();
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

}  // namespace vn
