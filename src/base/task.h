// Tasks: named threads whose faults end the process loudly, a WaitGroup, and SingleFlight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace vn {

// A running task. Dropping the handle detaches the thread; Join waits for it.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  bool Joinable() const { return thread_.joinable(); }
  void Join();
  void Detach();

 private:
  friend Task Go(std::string name, TaskFunc fn);
  explicit Task(std::thread t) : thread_(std::move(t)) {}
  std::thread thread_;
};

// Starts `fn` on a new thread named `name` (the OS thread name keeps the first 15 bytes). An exception
// escaping `fn` is a fault: it is logged at error level with the task name, the fault and a stack, and
// the process ends with exit status 2. `fn` and its captures are destroyed on the task's thread right
// after it returns. The thread starts with SIGINT and SIGTERM blocked, so they reach the program's
// signal task only.
Task Go(std::string name, TaskFunc fn);

// The name given to Go for the calling thread (or to Executor::Post for the job it runs); empty on
// threads not started by Go.
const std::string& CurrentTaskName();

namespace detail {
// Names the calling thread's current task until destroyed, then restores the name before: for a
// thread that runs many tasks one after another (an Executor's). Only on threads started by Go.
class ScopedTaskName {
 public:
  explicit ScopedTaskName(std::string name);
  ~ScopedTaskName();
  ScopedTaskName(const ScopedTaskName&) = delete;
  ScopedTaskName& operator=(const ScopedTaskName&) = delete;

 private:
  std::string previous_;
};
}  // namespace detail

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // ctx.Err() when ctx is done first.
  Error Wait(const Context& ctx);
  // Add(1), then Go(name, fn): runs fn, destroys it with its captures, then Done(). So once Wait
  // returns, no capture of fn is still being torn down.
  void Go(std::string name, TaskFunc fn);
  // Add(1) now and Done() when the last copy of the returned token goes: counts work that is not a
  // thread of its own, such as a served Select that owns the token.
  std::shared_ptr<void> Hold();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// One call in flight per key: callers arriving while a call for their key runs wait and share its result.
// V is the call's result type (often a Result<T>). A V that can be copied reaches each caller as a copy;
// one that cannot (it owns a descriptor, say) reaches them as a shared std::shared_ptr<const V>.
template <typename K, typename V>
class SingleFlight {
 public:
  using Value = std::conditional_t<std::is_copy_constructible_v<V>, V, std::shared_ptr<const V>>;
  struct Outcome {
    Value value;
    bool shared;  // the result went to more than one caller
  };

  // Runs `fn` unless a call for `key` is already running, in which case waits for that one. An exception
  // thrown by `fn` reaches every caller of that call.
  template <typename F>
  Outcome Do(const K& key, F&& fn) {
    return *Do(Background(), key, std::forward<F>(fn));
  }

  // Like Do, but a caller that waits for another's call gives up when its own ctx is done (ctx.Err());
  // the call itself goes on for the others. The caller that runs `fn` passes ctx to it itself.
  template <typename F>
  Result<Outcome> Do(const Context& ctx, const K& key, F&& fn) {
    CancelRegistration reg;  // outlives the lock: unregistering may wait for the callback, which locks mu_
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      c->dups++;
      lock.unlock();
      reg = detail::WakeOnDone(ctx, mu_, cv_);
      lock.lock();
      while (!c->done) {
        if (Error e = ctx.Err()) {
          c->dups--;
          return Fail(e);
        }
        cv_.wait(lock);
      }
      if (c->fault) std::rethrow_exception(c->fault);
      return Outcome{Share(*c), true};
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lock.unlock();
    std::shared_ptr<V> value;
    std::exception_ptr fault;
    try {
      value = std::make_shared<V>(fn());
    } catch (...) {
      fault = std::current_exception();
    }
    lock.lock();
    c->done = true;
    c->fault = fault;
    c->value = value;
    calls_.erase(key);
    bool shared = c->dups > 0;
    lock.unlock();
    cv_.notify_all();
    if (fault) std::rethrow_exception(fault);
    if (!shared) {
      if constexpr (std::is_copy_constructible_v<V>) return Outcome{std::move(*value), false};
    }
    return Outcome{Share(*c), shared};
  }

  // Whether a call for `key` is running.
  bool InFlight(const K& key) const {
    std::lock_guard lock(mu_);
    return calls_.contains(key);
  }
  // How many callers wait for the running call for `key`.
  int Waiters(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->dups;
  }

 private:
  struct Call {
    bool done = false;
    int dups = 0;
    std::shared_ptr<const V> value;
    std::exception_ptr fault;
  };
  static Value Share(const Call& c) {
    if constexpr (std::is_copy_constructible_v<V>) {
      return *c.value;
    } else {
      return c.value;
    }
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace vn
