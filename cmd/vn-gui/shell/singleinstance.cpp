/*
 * Keeps one running instance per user and id by pairing a Unix socket with a lock file in a
 * private folder. Acquire takes an exclusive flock on "<id>.lock", then probes "<id>.sock". If a
 * live listener of the same user answers, it gets the message and the caller gets a null pointer;
 * otherwise a stale socket is removed and a new one is bound and listened on. Serve starts a task
 * that accepts connections and reads one message from each until the sender closes, 2 s pass in
 * silence or the size cap is reached. The destructor signals an eventfd to end that task, joins it
 * and removes the socket file.
 */
#include "shell/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/ipc/connect.h"
#include "platform/ipc/ipc.h"

namespace vn::gui {

namespace {

// The cap is checked before each read of up to 4096 bytes, so a message may reach 65,536 + 4,095
// bytes before reading stops.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kReadTimeoutMs = 2000;

// Wraps an errno value as an error with no text of its own; callers add the context with Errorf.
Error Sys(int err) { return Error::Sys("", err); }

Error WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys(errno);
    }
    // send may take only part of the data; the loop resumes at the first unsent byte.
    off += static_cast<size_t>(n);
  }
  return kOk;
}

std::string ReadMessage(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the message with whatever has arrived, possibly nothing.
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the sender closed its end, which is the normal end of a message.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string InstanceDir() {
  if (std::string run = OsGetenv("XDG_RUNTIME_DIR"); !run.empty()) return path::Join(run, "varnel");
  // Keyed by effective uid so users who share /tmp each get a folder of their own.
  return "/tmp/varnel-gui-" + std::to_string(::geteuid());
}

SingleInstance::SingleInstance(std::string path, UniqueFd fd, UniqueFd wake)
    : path_(std::move(path)), fd_(std::move(fd)), wake_(std::move(wake)) {}

SingleInstance::~SingleInstance() {
  uint64_t one = 1;
  // Wakes the poll in the Serve task so that it returns; the join must finish before the members
  // that task uses are destroyed.
  if (wake_) (void)::write(wake_.get(), &one, sizeof one);
  if (task_.Joinable()) task_.Join();
  ::unlink(path_.c_str());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& dir, const std::string& id,
                                                                 const std::string& message) {
  // An existing folder is accepted here; OpenPrivateDir then judges it, and the tests show it
  // refusing a folder others can enter or a symbolic link.
  if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
    return Fail(Errorf("single instance: create %q: %w", dir, Sys(errno)));
  }
  auto dir_fd = ipc::internal::OpenPrivateDir(dir);
  if (!dir_fd) return Fail(dir_fd.error());
  const std::string path = path::Join(dir, id + ".sock");
  // A path longer than this cannot fit a Unix socket address.
  if (path.size() > ipc::internal::kMaxPathBytes) return Fail(Errorf("single instance: %q: %w", path, ipc::ErrPathTooLong));

  // Held across probe, removal and bind, so two starts at once cannot both become first.
  const std::string lock_name = id + ".lock";
  // Opened relative to the checked folder descriptor and without following links; the flock lasts
  // until this descriptor is closed as Acquire returns.
  UniqueFd lock(::openat(dir_fd->get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Fail(Errorf("single instance: lock: %w", Sys(errno)));
  while (::flock(lock.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return Fail(Errorf("single instance: lock: %w", Sys(errno)));
  }

  // A successful connect means a live instance; its owner is checked before the message is written
  // to it.
  if (auto peer = ipc::internal::Connect(path, ipc::internal::kProbeTimeout)) {
    auto uid = ipc::PeerUid(peer->get());
    if (!uid) return Fail(Errorf("single instance: %w", uid.error()));
    if (*uid != ::geteuid()) return Fail(Errorf("single instance: %w", ipc::ErrForeignPeer));
    if (Error err = WriteAll(peer->get(), message)) return Fail(Errorf("single instance: hand over: %w", err));
    // A null pointer tells the caller that its start was handed over.
    return std::unique_ptr<SingleInstance>();
  }

  struct stat st {};
  // Nothing listened, so an entry left here is stale; a socket is removed so that bind does not
  // fail on the existing name, and anything else is refused rather than deleted.
  if (::fstatat(dir_fd->get(), (id + ".sock").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("single instance: %q: %w", path, ipc::ErrNotSocket));
    ::unlinkat(dir_fd->get(), (id + ".sock").c_str(), 0);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Errorf("single instance: socket: %w", Sys(errno)));
  sockaddr_un addr = ipc::internal::Address(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Fail(Errorf("single instance: bind %q: %w", path, Sys(errno)));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) < 0) return Fail(Errorf("single instance: listen: %w", Sys(errno)));
  // Used only as the stop signal for the Serve task.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Errorf("single instance: eventfd: %w", Sys(errno)));
  return std::unique_ptr<SingleInstance>(new SingleInstance(path, std::move(fd), std::move(wake)));
}

void SingleInstance::Serve(std::function<void(std::string)> on_message) {
  // The task captures this, which is why the destructor joins it before the members go.
  task_ = Go("single-instance", [this, on_message = std::move(on_message)] {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop signal wins even when a connection is waiting.
      if (p[1].revents) return;
      UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      auto uid = ipc::PeerUid(conn.get());
      // A connection from another user is closed without being read.
      if (!uid || *uid != ::geteuid()) {
        Log().Warn("single instance: refused a start of another user");
        continue;
      }
      // Runs on this task, one connection at a time, so a silent sender holds the next start back
      // for up to 2 s.
      on_message(ReadMessage(conn.get()));
    }
  });
}

}  // namespace vn::gui
