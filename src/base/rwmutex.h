// A read/write lock that does not starve writers. glibc's std::shared_mutex lets new readers in while a
// writer waits, so under steady reads a writer may wait forever; this one holds new readers back once a
// writer waits. Works with std::unique_lock (write) and std::shared_lock (read). Not recursive: a
// thread that holds it for reading must not take it again while a writer may be waiting.
#pragma once

#include <pthread.h>

namespace vn {

class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace vn
