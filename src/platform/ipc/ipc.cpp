/*
 * Implements the service's Unix socket: path resolution, the non-blocking connect used both by
 * clients and by the listener's liveness probe, the private-folder check, and the Listener. Listen
 * checks the folder, then holds an flock beside the socket while it probes, removes any stale
 * socket and binds. It sets the socket to 0600 and records its device and inode. Accept polls the
 * socket together with an eventfd, so Close can wake it from another thread. Close unlinks the
 * socket file only while it is still the inode bound here.
 */
#include "platform/ipc/ipc.h"
#include "platform/ipc/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"

namespace vn::ipc {

// Apart from ErrClosed these texts carry no prefix, because callers wrap them in "ipc: ... %q: %w"
// with the path.
const Error ErrClosed = Error::New("ipc: listener closed");
const Error ErrPathTooLong = Error::New("socket path longer than 107 bytes");
const Error ErrUnsafeSocketDir = Error::New("not private to this user");
const Error ErrNotSocket = Error::New("an entry that is not a socket is in the way");
const Error ErrForeignSocket = Error::New("a socket of another user is in the way");
const Error ErrForeignPeer = Error::New("the other end runs as another user");

namespace {

using internal::kMaxPathBytes;
using internal::kProbeTimeout;

// A bare system error with no operation name; the wrapping Errorf supplies all the context.
Error Sys(int err) { return Error::Sys("", err); }

}  // namespace

namespace internal {

// Copies without a length check and relies on the zeroed addr for the final NUL; callers check
// kMaxPathBytes first, as Listen and DialSocket do.
sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Connects to the socket at `path` without waiting longer than `timeout`. A full backlog fails
// at once with EAGAIN.
Result<UniqueFd> Connect(const std::string& path, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once and the wait below is bounded by `timeout`.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::Sys("", errno));
  sockaddr_un addr = Address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // EINPROGRESS means the connection is pending; any other errno, such as ENOENT, ECONNREFUSED or
  // EAGAIN, is returned as it is.
  if (errno != EINPROGRESS) return Fail(Error::Sys("", errno));
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::Sys("", errno));
  // 0 from poll means the time ran out with the connection still pending.
  if (n == 0) return Fail(Error::Sys("", ETIMEDOUT));
  int err = 0;
  socklen_t len = sizeof err;
  // A writable socket is not yet proof of a connection: SO_ERROR holds the pending connect's
  // outcome, 0 on success.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Fail(Error::Sys("", errno));
  if (err != 0) return Fail(Error::Sys("", err));
  return fd;
}

// Checks that the socket folder is a real folder of this user that nobody else can enter, and
// returns it open.
Result<UniqueFd> OpenPrivateDir(const std::string& dir) {
  // O_NOFOLLOW makes open fail on a symbolic link as the last component, and O_DIRECTORY fails on
  // anything that is not a folder.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    struct stat st {};
    // Either errno can come back for a link; lstat confirms that it really is a link before
    // blaming that, and any other case keeps the system error.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Errorf("ipc: socket dir %q: %w (a symbolic link)", dir, ErrUnsafeSocketDir));
    }
    return Fail(Errorf("ipc: socket dir %q: %w", dir, Sys(err)));
  }
  struct stat st {};
  // fstat on the descriptor checks the very folder that was opened, not whatever the path names
  // later.
  if (::fstat(fd.get(), &st) < 0) return Fail(Errorf("ipc: socket dir %q: %w", dir, Sys(errno)));
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("ipc: socket dir %q: %w (owned by uid %d)", dir, ErrUnsafeSocketDir, st.st_uid));
  }
  // Any group or other permission bit fails. For example, mode 0750 has 0050 set and is refused;
  // the message shows all 12 mode bits.
  if ((st.st_mode & 077) != 0) {
    return Fail(Errorf("ipc: socket dir %q: %w (mode %04o)", dir, ErrUnsafeSocketDir,
                       static_cast<unsigned>(st.st_mode & 07777)));
  }
  return fd;
}

}  // namespace internal

std::string SocketPath() {
  // A set VN_IPC_PATH is used verbatim, whether relative or absolute.
  if (std::string p = OsGetenv("VN_IPC_PATH"); !p.empty()) return p;
  if (std::string run = OsGetenv("XDG_RUNTIME_DIR"); !run.empty()) return path::Join(run, "varnel", "vn.sock");
  std::string tmp = OsGetenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return path::Join(tmp, "varnel-" + OsGetenv("USER"), "vn.sock");
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials the peer had when the connection was made.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return Fail(Error::Sys("getsockopt", errno));
  return cred.uid;
}

Result<std::unique_ptr<Listener>> Listen() {
  const std::string p = SocketPath();
  // Checked before any folder is created, so an overlong path leaves nothing behind.
  if (p.size() > kMaxPathBytes) return Fail(Errorf("ipc: listen unix %q: %w", p, ErrPathTooLong));
  const std::string dir = path::Dir(p);
  const std::string base = path::Base(p);

  // A folder that already existed is not assumed private; OpenPrivateDir checks it next.
  if (Error err = MkdirAll(dir, 0700)) return Fail(Errorf("ipc: create socket dir: %w", err));
  auto dir_fd = internal::OpenPrivateDir(dir);
  if (!dir_fd) return Fail(dir_fd.error());

  // Held across probe, removal and bind: a second service waits here and then finds us live.
  const std::string lock_name = base + ".lock";
  // Opened relative to the checked folder's descriptor. The lock is released when `lock` closes as
  // this function returns, on success and on failure alike.
  UniqueFd lock(::openat(dir_fd->get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Fail(Errorf("ipc: lock %q: %w", path::Join(dir, lock_name), Sys(errno)));
  // Blocks until any other starting service has finished; EINTR only retries.
  while (::flock(lock.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return Fail(Errorf("ipc: lock %q: %w", path::Join(dir, lock_name), Sys(errno)));
  }

  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link at the path count as a non-socket.
  if (::fstatat(dir_fd->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("ipc: listen unix %q: %w", p, ErrNotSocket));
    // A socket that accepts, or that answers EAGAIN because its backlog is full, belongs to a live
    // service; any other failure, such as ECONNREFUSED, marks it stale.
    auto probe = internal::Connect(p, kProbeTimeout);
    if (probe || Is(probe.error(), EAGAIN)) {
      return Fail(Errorf("ipc: listen unix %q: %w", p, Sys(EADDRINUSE)));
    }
    // The owner check comes after the probe, so another user's live socket reports address in use
    // rather than ErrForeignSocket.
    if (st.st_uid != ::geteuid()) return Fail(Errorf("ipc: listen unix %q: %w", p, ErrForeignSocket));
    ::unlinkat(dir_fd->get(), base.c_str(), 0);  // a failure shows up as the bind's error
  }

  // A blocking listening socket; Accept does its waiting in poll.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Errorf("ipc: listen unix %q: %w", p, Sys(errno)));
  sockaddr_un addr = internal::Address(p);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Fail(Errorf("ipc: listen unix %q: %w", p, Sys(errno)));
  }
  struct stat bound {};
  // Device and inode are read right after bind, so Close can later tell this socket from a
  // replacement at the same path. On any failure here, the file that was just bound is removed.
  if (::fchmodat(dir_fd->get(), base.c_str(), 0600, 0) < 0 ||
      ::fstatat(dir_fd->get(), base.c_str(), &bound, AT_SYMLINK_NOFOLLOW) < 0 ||
      ::listen(fd.get(), SOMAXCONN) < 0) {
    Error err = Errorf("ipc: listen unix %q: %w", p, Sys(errno));
    ::unlinkat(dir_fd->get(), base.c_str(), 0);
    return Fail(err);
  }
  // Close writes to this eventfd to wake Accept's poll.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    Error err = Errorf("ipc: listen unix %q: %w", p, Sys(errno));
    ::unlinkat(dir_fd->get(), base.c_str(), 0);
    return Fail(err);
  }
  return std::unique_ptr<Listener>(
      new Listener(p, std::move(*dir_fd), base, std::move(fd), std::move(wake), bound.st_dev, bound.st_ino));
}

// peer_uid_ starts as the real PeerUid; SetPeerUidReader replaces it.
Listener::Listener(std::string path, UniqueFd dir, std::string name, UniqueFd fd, UniqueFd wake, dev_t dev,
                   ino_t ino)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      fd_(std::move(fd)),
      wake_(std::move(wake)),
      dev_(dev),
      ino_(ino),
      peer_uid_(PeerUid) {}

// Destruction closes too, which unlinks the socket file while it is still this one.
Listener::~Listener() { Close(); }

Result<UniqueFd> Listener::Accept() {
  int backoff_ms = 5;
  for (;;) {
    if (closed_.load()) return Fail(ErrClosed);
    pollfd p[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0}, {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    // Waits with no timeout; only a connection, the eventfd or an error ends the wait.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("ipc: accept: %w", Sys(errno)));
    }
    // The eventfd is never read, so once Close has written to it, every later Accept returns
    // ErrClosed at once.
    if (closed_.load() || p[1].revents != 0) return Fail(ErrClosed);
    // Readiness came only from something other than the listening socket.
    if (p[0].revents == 0) continue;
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      // After Close has shut the socket down, a failing accept is reported as ErrClosed rather
      // than as an accept error.
      if (closed_.load()) return Fail(ErrClosed);
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for the moment: a burst of clients must not stop the
        // service from serving for good. Wait a little (Close still wakes us) and try again.
        Log().Warn("ipc: accept failed; retrying", {Err(Sys(err)), F("delay", std::chrono::milliseconds(backoff_ms))});
        pollfd w{.fd = wake_.get(), .events = POLLIN, .revents = 0};
        ::poll(&w, 1, backoff_ms);
        // Doubles from 5 ms up to a cap of 1000 ms: 5, 10, 20, …, 640, then 1000. It resets after
        // each accepted connection.
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      return Fail(Errorf("ipc: accept: %w", Sys(err)));
    }
    // Only this user's programs may talk to the service (Login carries a password).
    backoff_ms = 5;
    // A refused connection is closed when conn leaves scope at continue, and the loop waits for
    // the next one.
    auto uid = peer_uid_(conn.get());
    if (!uid) {
      Log().Warn("ipc: refused connection with unknown peer", {Err(uid.error())});
      continue;
    }
    if (*uid != ::geteuid()) {
      Log().Warn("ipc: refused connection from another user", {F("uid", *uid)});
      continue;
    }
    return conn;
  }
}

void Listener::Close() {
  // Only the first caller does the work; repeated or concurrent calls return at once.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  // Pending and new connections are refused from now on; the descriptor itself goes with us, so
  // an Accept running on another thread never sees it reused.
  ::shutdown(fd_.get(), SHUT_RDWR);
  struct stat st {};
  // Removes the file only if its device and inode match those recorded at bind, so a socket that a
  // later service bound at the same path survives this Close.
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
}

}  // namespace vn::ipc
