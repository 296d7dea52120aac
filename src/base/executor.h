// A fixed set of threads that runs posted jobs: work that used to take a thread each (one per save,
// one per root) shares n threads, however many saves and roots there are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace vn {

class Executor {
 public:
  // Starts `n` threads (at least one) named `name`.
  Executor(std::string name, size_t n);
  // Runs the jobs still queued (and any they post), then ends the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn` to run on one of the threads as the task `task`: CurrentTaskName() gives it, and a
  // fault escaping `fn` is reported under it and ends the process, as for Go. Jobs start in the
  // order posted. Never blocks; safe from any thread, timer callbacks and cancel callbacks included.
  void Post(std::string task, TaskFunc fn);

  size_t Threads() const { return threads_.size(); }

 private:
  struct Job {
    std::string task;
    TaskFunc fn;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<Task> threads_;
};

}  // namespace vn
