/*
 * Starts named threads as tasks, and turns an exception escaping a task into a logged error with
 * stack and exit status 2. Go installs the terminate handler once, then runs the function on a
 * thread with termination signals blocked. It marks that thread through thread-local state that
 * OnTerminate checks. WaitGroup counts pending work under a mutex and wakes waiters when the count
 * reaches zero. Its Go variant adds before starting and calls Done after the function and its
 * captures are gone.
 */
#include "base/task.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/chan.h"
#include "base/log.h"
#include "base/signals.h"

namespace vn {

namespace {

thread_local std::string current_task_name;
// Set only inside threads started by Go, so OnTerminate can tell task failures from others.
thread_local bool in_task = false;
std::terminate_handler previous_terminate = nullptr;

std::string DescribeCurrentException() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "terminate called without an exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string Stack() {
  void* frames[64];
  // At most 64 frames are recorded; deeper frames are cut off.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += '\n';
    // backtrace_symbols may return null, so raw addresses are printed instead.
    if (symbols) {
      out += symbols[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
  }
  std::free(symbols);
  return out;
}

// An exception escaping a task's function finds no handler, so the runtime calls terminate before
// unwinding: the stack taken here still shows where the fault was thrown.
[[noreturn]] void OnTerminate() {
  if (in_task) {
    Logger().Error("task failed",
                   {F("task", current_task_name), Err(Error::New(DescribeCurrentException())), F("stack", Stack())});
    // _Exit ends at once, skipping atexit handlers and static destructors.
    std::_Exit(2);
  }
  // Outside tasks, any handler installed before ours keeps its say. abort follows if it returns.
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // The old thread is detached first: move-assigning over a joinable std::thread would call
    // terminate.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

Task Go(std::string name, TaskFunc fn) {
  static std::once_flag installed;
  // The handler is installed once, on the first Go. The previous one is kept for chaining.
  std::call_once(installed, [] { previous_terminate = std::set_terminate(OnTerminate); });
  std::thread t = detail::StartThreadWithSignalsBlocked([name = std::move(name), fn = std::move(fn)]() mutable {
    current_task_name = std::move(name);
    in_task = true;
    // Linux limits thread names to 16 bytes with the terminator, so 15 characters are kept.
    pthread_setname_np(pthread_self(), current_task_name.substr(0, 15).c_str());
    TaskFunc body = std::move(fn);
    body();
  });
  return Task(std::move(t));
}

const std::string& CurrentTaskName() { return current_task_name; }

// Swaps in the new name and keeps the old one, which the destructor puts back.
detail::ScopedTaskName::ScopedTaskName(std::string name) : previous_(std::exchange(current_task_name, std::move(name))) {}

detail::ScopedTaskName::~ScopedTaskName() { current_task_name = std::move(previous_); }

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // A negative count means more Done calls than Add calls.
  if (count_ < 0) throw std::logic_error("WaitGroup: negative counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

Error WaitGroup::Wait(const Context& ctx) {
  // WakeOnDone wakes this condition variable when ctx is done, so the loop can see ctx.Err.
  auto reg = detail::WakeOnDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  for (;;) {
    // The count is checked before ctx, so work that has finished wins over a cancellation that
    // arrives together with it.
    if (count_ == 0) return {};
    if (Error e = ctx.Err()) return e;
    cv_.wait(lock);
  }
}

std::shared_ptr<void> WaitGroup::Hold() {
  Add(1);
  // A null pointer with a deleter: Done runs once, when the last copy is released.
  return std::shared_ptr<void>(nullptr, [this](void*) { Done(); });
}

void WaitGroup::Go(std::string name, TaskFunc fn) {
  // Adding before the task starts means a Wait that follows cannot miss this work.
  Add(1);
  vn::Go(std::move(name), [this, fn = std::move(fn)]() mutable {
    {
      TaskFunc body = std::move(fn);
      body();
    }  // the captures go before Done: a waiter may tear down what they point at
    Done();
  });
}

}  // namespace vn
