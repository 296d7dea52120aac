// The threads on which the engine walks the disk: a root's watch registration, a save's baseline
// check, a root's re-enumeration and a lost root's recovery. Walks are queued per game and the
// games take turns, one walk of a game at a time, so a game on a slow disk with many saves holds
// at most one thread and another game's walk starts as soon as one is free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"

namespace vn::monitoring {

class Walker {
 public:
  // Starts `n` threads (at least one) named `name`.
  Walker(std::string name, size_t n);
  // Runs the walks still queued (a stopped engine's walks end at their first entry), then ends the
  // threads.
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Queues `fn` for the game `game`, to run as the task `task` once the game's earlier walks have
  // ended and its turn comes. Never blocks; safe from any thread.
  void Post(int64_t game, std::string task, TaskFunc fn);

 private:
  struct Job {
    std::string task;
    TaskFunc fn;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::deque<Job>> queued_;
  std::deque<int64_t> turns_;  // games with a walk queued and none running, in turn order
  std::set<int64_t> running_;
  bool stopping_ = false;
  std::vector<Task> threads_;
};

}  // namespace vn::monitoring
