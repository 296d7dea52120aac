#include "base/chan.h"

namespace vn {

const Error ErrClosedChannel = Error::New("send or receive on closed channel");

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

int Select::Poll() {
  size_t n = cases_.size();
  if (n == 0) return -1;
  size_t first = start_++ % n;
  for (size_t k = 0; k < n; k++) {
    size_t i = (first + k) % n;
    if (cases_[i]->Take()) return static_cast<int>(i);
  }
  return -1;
}

int Select::TryWait() {
  int i = Poll();
  if (i >= 0) cases_[i]->Run();
  return i;
}

size_t Select::Wait() {
  int i = Poll();
  if (i < 0) {
    auto w = std::make_shared<detail::Waiter>();
    for (auto& c : cases_) c->Arm(w);
    // A notification between a poll and the wait leaves the waiter fired, so none is lost.
    while ((i = Poll()) < 0) w->Wait();
    for (auto& c : cases_) c->Disarm(w);
  }
  cases_[i]->Run();
  return static_cast<size_t>(i);
}

}  // namespace vn
