/*
 * Wraps one inotify instance and an eventfd. Add and Remove keep two maps under mu_, one from
 * watch descriptor to paths and one from path to descriptor, so several paths naming one inode
 * share a kernel watch. Next decodes raw records into NotifyRecords, turning kernel masks into Op
 * bits and fanning each record out to every path of its watch. Close sets closed_ and writes the
 * eventfd to wake a polling Next. It then waits on read_mu_ before closing the descriptors.
 */
#include "monitor/notifier.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"

namespace vn::monitor {

const Error ErrNotifierClosed = Error::New("monitor: notifier closed");

namespace {

// Everything a change record can say; IN_IGNORED and IN_Q_OVERFLOW come unasked.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A move into a folder counts as creation. A mask with none of these bits gives 0, which Next
// skips.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreate;
  if (mask & IN_MODIFY) ops |= OpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= OpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= OpRename;
  if (mask & IN_ATTRIB) ops |= OpChmod;
  return ops;
}

}  // namespace

// For OpWrite|OpChmod the loop yields "WRITE|CHMOD". For 0, or for bits outside the five, it
// yields "".
std::string OpText(uint32_t ops) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {OpCreate, "CREATE"}, {OpWrite, "WRITE"}, {OpRemove, "REMOVE"}, {OpRename, "RENAME"}, {OpChmod, "CHMOD"}};
  std::string text;
  for (auto [bit, name] : kNames) {
    if (!(ops & bit)) continue;
    if (!text.empty()) text += "|";
    text += name;
  }
  return text;
}

Result<std::unique_ptr<Notifier>> Notifier::Create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errorf("monitor: create change notifier: %w", Error::Sys("inotify_init1", errno)));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("monitor: create change notifier: %w", Error::Sys("eventfd", e)));
  }
  return std::unique_ptr<Notifier>(new Notifier(fd, wake));
}

// An owner that wants the close's error calls Close first; a second call does nothing.
Notifier::~Notifier() { IgnoreError(Close()); }

Error Notifier::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrNotifierClosed;
  // A path already known returns without asking the kernel again, so wds_ holds one descriptor per
  // path.
  if (wds_.contains(path)) return kOk;
  int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return Error::Sys("inotify_add_watch", path, errno);
  // The kernel answers with the existing descriptor for an inode watched already.
  paths_[wd].insert(path);
  wds_[path] = wd;
  return kOk;
}

void Notifier::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = wds_.find(path);
  if (it == wds_.end()) return;
  int wd = it->second;
  wds_.erase(it);
  auto& shared = paths_[wd];
  shared.erase(path);
  if (shared.empty()) {
    paths_.erase(wd);
    if (!closed_) ::inotify_rm_watch(fd_, wd);  // errors ignored: the watch may be gone already
  }
}

bool Notifier::Watching(const std::string& path) const {
  std::lock_guard lock(mu_);
  return wds_.contains(path);
}

// Counts kernel watches, not paths: two paths to one inode count once.
size_t Notifier::WatchCount() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

// Runs for IN_IGNORED, which the kernel sends once a watch is gone, so both maps forget it.
void Notifier::DropWatchLocked(int wd) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  for (const auto& p : it->second) {
    // A path re-watched since (a folder removed and made again) belongs to its new watch.
    if (auto w = wds_.find(p); w != wds_.end() && w->second == wd) wds_.erase(w);
  }
  paths_.erase(it);
}

Result<std::vector<NotifyRecord>> Notifier::Next(const Context& ctx) {
  // read_mu_ stays held through the poll below, which is what lets Close wait until no read can
  // still touch the descriptors.
  std::lock_guard reader(read_mu_);
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrNotifierClosed);
    }
    if (Error e = ctx.Err()) return Fail(e);
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // The instance is nonblocking, so an empty queue gives EAGAIN and falls through to poll.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(Error::Sys("read inotify", errno));
    if (n > 0) {
      std::vector<NotifyRecord> records;
      std::lock_guard lock(mu_);
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Each record is a fixed header followed by len bytes of name.
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          records.push_back({.Path = {}, .Ops = 0, .Overflow = true});
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          DropWatchLocked(ev->wd);
          continue;
        }
        auto it = paths_.find(ev->wd);
        if (it == paths_.end()) continue;  // a watch removed while the record was queued
        uint32_t ops = OpsOf(ev->mask);
        if (ops == 0) continue;
        for (const auto& base : it->second) {
          std::string path = base;
          // A record about the watched path itself carries no name, so that path is reported as
          // is.
          if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
          records.push_back({.Path = std::move(path), .Ops = ops, .Overflow = false});
        }
      }
      // A batch of only IN_IGNORED or unmapped records yields nothing, and the loop reads again.
      if (!records.empty()) return records;
      continue;
    }
    // Nothing queued: sleep until the kernel, Close or the context wakes us.
    struct pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 2;
    if (ctx.CanBeDone()) {
      fds[2].fd = ctx.Fd();
      if (fds[2].fd >= 0) count = 3;
    }
    // No timeout: after every wake the loop re-checks closed_ and the context before reading.
    if (::poll(fds, count, -1) < 0 && errno != EINTR) return Fail(Error::Sys("poll inotify", errno));
  }
}

Error Notifier::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kOk;
    closed_ = true;
    // The write comes after closed_ is set under the same lock, so a Next that polls afterwards
    // finds the eventfd ready and returns ErrNotifierClosed.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  std::lock_guard reader(read_mu_);  // the reader has left: the descriptors may go
  // read_mu_ is taken before mu_, the same order Next uses.
  std::lock_guard lock(mu_);
  Error err;
  if (::close(fd_) < 0) err = Error::Sys("close inotify", errno);
  ::close(wake_);
  // Emptied maps make a later Remove do nothing.
  paths_.clear();
  wds_.clear();
  return err;
}

}  // namespace vn::monitor
