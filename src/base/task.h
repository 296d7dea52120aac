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
#include <utility>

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
  friend Task Go(std::string name, std::function<void()> fn);
  explicit Task(std::thread t) : thread_(std::move(t)) {}
  std::thread thread_;
};

// Starts `fn` on a new thread named `name` (the OS thread name keeps the first 15 bytes). An exception
// escaping `fn` is a fault: it is logged at error level with the task name, the fault and a stack, and
// the process ends with exit status 2.
Task Go(std::string name, std::function<void()> fn);

// The name given to Go for the calling thread; empty on threads not started by Go.
const std::string& CurrentTaskName();

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // ctx.Err() when ctx is done first.
  Error Wait(const Context& ctx);
  // Add(1), then Go(name, fn) with Done() once fn returns.
  void Go(std::string name, std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// One call in flight per key: callers arriving while a call for their key runs wait and share its result.
// V is the call's result type (often a Result<T>).
template <typename K, typename V>
class SingleFlight {
 public:
  struct Outcome {
    V value;
    bool shared;  // the result went to more than one caller
  };

  // Runs `fn` unless a call for `key` is already running, in which case waits for that one. An exception
  // thrown by `fn` reaches every caller of that call.
  Outcome Do(const K& key, const std::function<V()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      c->dups++;
      cv_.wait(lock, [&] { return c->done; });
      if (c->fault) std::rethrow_exception(c->fault);
      return Outcome{*c->value, true};
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lock.unlock();
    std::optional<V> value;
    std::exception_ptr fault;
    try {
      value.emplace(fn());
    } catch (...) {
      fault = std::current_exception();
    }
    lock.lock();
    c->done = true;
    c->fault = fault;
    if (value) c->value = *value;
    calls_.erase(key);
    bool shared = c->dups > 0;
    lock.unlock();
    cv_.notify_all();
    if (fault) std::rethrow_exception(fault);
    return Outcome{std::move(*value), shared};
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
    std::optional<V> value;
    std::exception_ptr fault;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace vn
