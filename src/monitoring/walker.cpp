/*
 * Runs posted walks on a fixed pool of threads, with at most one walk per game at a time. Post
 * queues a walk and enters the game into turns_ only when the game has nothing else queued or
 * running. Loop takes the front game's oldest walk and marks the game running. When the walk ends,
 * Loop puts the game at the back of turns_ if it still has walks waiting, so games alternate.
 */
#include "monitoring/walker.h"

#include <algorithm>

namespace vn::monitoring {

Walker::Walker(std::string name, size_t n) {
  n = std::max<size_t>(n, 1);
  threads_.reserve(n);
  for (size_t i = 0; i < n; i++) threads_.push_back(Go(name, [this] { Loop(); }));
}

Walker::~Walker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.Join();
}

void Walker::Post(int64_t game, std::string task, TaskFunc fn) {
  {
    std::lock_guard lock(mu_);
    auto& q = queued_[game];
    q.push_back({std::move(task), std::move(fn)});
    if (q.size() == 1 && !running_.contains(game)) turns_.push_back(game);
  }
  cv_.notify_one();
}

void Walker::Loop() {
  for (;;) {
    int64_t game;
    Job job;
    {
      std::unique_lock lock(mu_);
      // A stopping thread still waits while any walk runs or is queued, so walks that running
      // walks post before they end still run.
      cv_.wait(lock, [&] { return !turns_.empty() || (stopping_ && running_.empty() && queued_.empty()); });
      if (turns_.empty()) return;  // stopping, and nothing left to run
      game = turns_.front();
      turns_.pop_front();
      auto q = queued_.find(game);
      job = std::move(q->second.front());
      q->second.pop_front();
      if (q->second.empty()) queued_.erase(q);
      running_.insert(game);
    }
    {
      detail::ScopedTaskName named(std::move(job.task));
      TaskFunc fn = std::move(job.fn);
      fn();
    }  // the job's captures go while it is still named
    {
      std::lock_guard lock(mu_);
      running_.erase(game);
      // Requeuing at the back lets other games waiting in turns_ go first.
      if (queued_.contains(game)) turns_.push_back(game);
    }
    cv_.notify_all();
  }
}

}  // namespace vn::monitoring
