/*
 * Post appends to a mutex-guarded deque and wakes one thread; each thread's Loop takes jobs from
 * the front until stopping_ is set and the queue is empty.
 */
#include "base/executor.h"

#include <algorithm>

namespace vn {

Executor::Executor(std::string name, size_t n) {
  n = std::max<size_t>(n, 1);
  threads_.reserve(n);
  for (size_t i = 0; i < n; i++) threads_.push_back(Go(name, [this] { Loop(); }));
}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.Join();
}

void Executor::Post(std::string task, TaskFunc fn) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::move(task), std::move(fn)});
  }
  cv_.notify_one();
}

void Executor::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // This tests the queue, not stopping_, so jobs still queued at shutdown run first.
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    detail::ScopedTaskName named(std::move(job.task));
    {
      TaskFunc fn = std::move(job.fn);
      fn();
    }  // the job's captures go while it is still named
  }
}

}  // namespace vn
