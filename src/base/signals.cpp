/*
 * Keeps SIGINT and SIGTERM blocked and turns them into channel values. SetUpProgramSignals blocks
 * them in the calling thread and ignores SIGPIPE. WatchSignals then reads them from a signalfd on
 * a detached task, until ctx is done. New foundation threads start with the same signals blocked,
 * whatever the caller's mask.
 */
#include "base/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/task.h"

namespace vn {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void SetUpProgramSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

Result<Chan<int>> WatchSignals(const Context& ctx, size_t capacity) {
  sigset_t set = TerminationSignals();
  // A signalfd only receives signals that are blocked, hence the SetUpProgramSignals precondition.
  // Nonblocking lets the read loop drain and return to poll.
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Fail(Error::Sys("signalfd", errno));
  Chan<int> out(capacity);
  Go("signals", [fd, out, ctx] {
    int done_fd = ctx.Fd();
    for (;;) {
      struct pollfd p[2] = {{fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
      // When ctx has no descriptor (Fd below 0), only the signalfd is polled, without a timeout.
      int n = ::poll(p, done_fd >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || ctx.IsDone()) break;
      struct signalfd_siginfo info;
      while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // TrySend drops a signal when the channel is full, rather than blocking the reader.
        out.TrySend(static_cast<int>(info.ssi_signo));
      }
    }
    ::close(fd);
    out.Close();
  }).Detach();
  return out;
}

namespace detail {

std::thread StartThreadWithSignalsBlocked(TaskFunc fn) {
  sigset_t set = TerminationSignals(), old;
  // A new thread copies the creating thread's mask. Blocking here and restoring after construction
  // gives the thread the mask and leaves the caller unchanged.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};
  return std::thread(std::move(fn));
}

}  // namespace detail

}  // namespace vn
