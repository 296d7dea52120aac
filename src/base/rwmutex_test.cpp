#include "base/rwmutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"

namespace vn {
namespace {

TEST(RWMutex, WaitingWriterHoldsBackNewReaders) {
  RWMutex mu;
  mu.lock_shared();  // a reader is in
  std::atomic<bool> wrote{false};
  Task writer = Go("writer", [&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  // Once the writer waits, a newly arriving reader must not get in ahead of it.
  bool held_back = false;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held_back && std::chrono::steady_clock::now() < give_up) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      held_back = true;
    }
  }
  EXPECT_TRUE(held_back);
  EXPECT_FALSE(wrote);
  mu.unlock_shared();
  writer.Join();
  EXPECT_TRUE(wrote);

  // Free again: readers share it, a writer excludes them.
  {
    std::shared_lock a(mu);
    std::shared_lock b(mu);
    EXPECT_FALSE(mu.try_lock());
  }
  std::unique_lock w(mu);
  EXPECT_FALSE(mu.try_lock_shared());
}

}  // namespace
}  // namespace vn
