// A change notifier over one inotify instance: watches on single paths (a folder's direct entries,
// or one file), and a blocking read of change records that wakes on Close and on cancellation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vn::monitor {

// Operation bits of a change record.
enum Op : uint32_t {
  OpCreate = 1u << 0,
  OpWrite = 1u << 1,
  OpRemove = 1u << 2,
  OpRename = 1u << 3,
  OpChmod = 1u << 4,
};

// "CREATE|WRITE|REMOVE|RENAME|CHMOD" for the bits set, in that order.
std::string OpText(uint32_t ops);

struct NotifyRecord {
  std::string Path;    // the changed path (empty for an overflow)
  uint32_t Ops = 0;
  bool Overflow = false;  // the kernel's queue overflowed: changes were lost
};

// Next() after Close, or on a notifier whose instance could not be made.
extern const Error ErrNotifierClosed;  // "monitor: notifier closed"

class Notifier {
 public:
  // "monitor: create change notifier: %w" when the kernel refuses an instance.
  static Result<std::unique_ptr<Notifier>> Create();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `path` (not following a symbolic link). Adding a path again, or another path to an
  // inode already watched, shares the kernel's one watch.
  Error Add(const std::string& path);
  // Drops the watch on `path`; the kernel's watch goes with the last path that shares it. A path
  // not watched is ignored.
  void Remove(const std::string& path);
  bool Watching(const std::string& path) const;
  size_t WatchCount() const;

  // Waits for change records. ErrNotifierClosed once closed, ctx.Err() when ctx is done first.
  Result<std::vector<NotifyRecord>> Next(const Context& ctx);

  // Closes the instance and wakes a waiting Next. Only the first call does anything.
  Error Close();

 private:
  Notifier(int inotifyFd, int wakeFd) : fd_(inotifyFd), wake_(wakeFd) {}
  void DropWatchLocked(int wd);

  int fd_;
  int wake_;  // eventfd written by Close
  mutable std::mutex mu_;  // guards the two maps and closed_; never held while blocking
  bool closed_ = false;
  std::map<int, std::set<std::string>> paths_;  // watch descriptor -> watched paths
  std::map<std::string, int> wds_;              // watched path -> watch descriptor
  std::mutex read_mu_;  // one reader at a time; the fds stay open until the reader has left
};

}  // namespace vn::monitor
