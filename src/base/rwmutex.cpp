/*
 * Wraps a pthread read/write lock created with the writer-preferring kind. Failures of lock, init
 * and read-lock become std::system_error through Check. try_lock variants report only success, and
 * the unlock calls ignore their result.
 */
#include "base/rwmutex.h"

#include <cerrno>
#include <system_error>

namespace vn {

namespace {

// pthread calls return the error number instead of setting errno, so rc goes straight into the
// exception.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // Once a writer waits, new readers are held back. The nonrecursive kind is why a reader must not
  // take it again.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  Check(rc, "pthread_rwlock_init");
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RWMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void RWMutex::lock_shared() {
  int rc;
  // EAGAIN means the reader count limit was reached; the loop retries until a slot frees.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {  // too many readers at once: try again
  }
  Check(rc, "pthread_rwlock_rdlock");
}
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace vn
