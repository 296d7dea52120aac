// The file watcher: turns the kernel's change notifications for the monitored save roots into
// FSEvent records on the queue of the root that owns the changed path. One watcher serves the whole
// engine: one inotify instance, a watch on every folder of every folder root (inotify watches are
// not recursive) or on the file itself for a file root, kept current as folders come and go.
//
// Threads: the event task reads the notifier and delivers events; AddRoot walks on its caller's
// thread. No walk runs under the watcher's lock: a walk takes the lock once per folder to add that
// folder's watch, then lists the folder without it, so one slow root holds up no other root's
// registration or events.
//
// Lock order: the watcher's own lock, then the notifier's lock. RemoveRoot, WatchFolder and
// UnwatchFolder never wait on the disk and may be called under the engine's lock; AddRoot walks and
// must not be. The watcher never calls into the engine and offers events only after releasing its
// lock, never waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "monitor/notifier.h"
#include "monitor/walk.h"

namespace vn::monitor {

enum class Kind : int {
  ContentChanged = 0,        // something under the root was created, written, removed or moved
  MetadataOnly = 1,          // only attributes changed
  RootGone = 2,              // the root itself was removed or moved away
  RootPermissionDenied = 3,  // access to the root is denied
};

// "ContentChanged", "MetadataOnly", "RootGone", "RootPermissionDenied"; "Unknown" otherwise.
std::string_view KindText(Kind k);

struct FSEvent {
  int64_t GameID = 0;
  std::string SaveID;  // the root's id
  monitor::Kind Kind = Kind::ContentChanged;
  std::string Path;  // the changed path
  std::string Op;    // the notifier's operations, for logs only
};

using EventQueue = Chan<FSEvent>;

// Names that belong to a running or interrupted restore and are never watched.
bool IsRestoreArtifact(std::string_view name);

// An error of the watcher's own calls about one path (a folder it cannot watch, a root it can no
// longer read): it goes to the root whose path this is.
struct PathError {
  std::string Path;
};
// `err` wrapped so that As<PathError> finds `path`; same text.
Error WithPath(const std::string& path, Error err);

// What a path error means for its root: RootGone when the path is missing or not a folder,
// RootPermissionDenied when access is denied or not permitted, otherwise RootGone.
Kind classifyPathError(const Error& err);

// Whether a root can be read as the watcher reads it: an ENOENT error when nothing is at `path`
// (not following a symbolic link), the error of opening it when a folder or file cannot be opened.
Error CheckReadable(const std::string& path);

class WatcherIface {
 public:
  virtual ~WatcherIface() = default;
  // Registers a root. A folder root is watched with all its folders (`recursive` is not used);
  // a file root watches the file. "monitor: saveID %q (game_id=%d) already registered" for a key
  // registered already. Walks the folder tree under `walk`: it blocks on the disk, and once
  // `walk.ctx` is done it stops at the next folder with the context's error, the root registered
  // with the watches added so far.
  virtual Error AddRoot(int64_t gameID, const std::string& saveID, const std::string& path, bool isDir,
                        bool recursive, EventQueue events, const WalkControl& walk) = 0;
  // Ends the watcher: closes the notifier and waits for the event task.
  virtual Error Close() = 0;
  // Unregisters a root and drops its watches; an unknown root is ignored.
  virtual Error RemoveRoot(int64_t gameID, const std::string& saveID) = 0;

  // Watches `dir`, a folder outside the roots (the nearest existing ancestor of a root that is
  // missing) on the watcher's own instance and task, so missing roots cost no thread: `onChange`
  // runs on the event task after each change record in the folder or on it. Keep it short and never
  // block in it; it may call WatchFolder and UnwatchFolder. An id for UnwatchFolder, or the
  // notifier's error.
  virtual Result<uint64_t> WatchFolder(const std::string& dir, std::function<void()> onChange) = 0;
  // Drops a folder watch; an unknown id is ignored. A callback already under way may still end after.
  virtual void UnwatchFolder(uint64_t id) = 0;
  // CheckReadable, or what a test puts in its place.
  virtual Error CheckRoot(const std::string& path) = 0;
};

class Watcher : public WatcherIface {
 public:
  struct Options {
    // How a root is checked for access when it is added and when its attributes change; tests
    // replace it, since a process running as root reads every folder whatever its mode.
    std::function<Error(const std::string& path)> checkRoot = CheckReadable;
    // A failure to report in place of adding the watch of `path`, or none; for tests, which cannot
    // reach the system's watch limit without touching every other process of the user.
    std::function<Error(const std::string& path)> watchFault;
    // The walk seam of the event task's own walks (folders that appear, a queue overflow).
    WalkHook walkHook;
  };

  // Creates the notifier and starts the event task, which also ends when `ctx` is done.
  static Result<std::shared_ptr<Watcher>> New(const Context& ctx, Options opts);
  static Result<std::shared_ptr<Watcher>> New(const Context& ctx);
  ~Watcher() override;

  // A root that cannot be read is registered without watches, and its queue gets RootGone or
  // RootPermissionDenied.
  Error AddRoot(int64_t gameID, const std::string& saveID, const std::string& path, bool isDir, bool recursive,
                EventQueue events, const WalkControl& walk) override;
  Error Close() override;
  Error RemoveRoot(int64_t gameID, const std::string& saveID) override;
  Result<uint64_t> WatchFolder(const std::string& dir, std::function<void()> onChange) override;
  void UnwatchFolder(uint64_t id) override;
  Error CheckRoot(const std::string& path) override;

  // How many paths hold a watch (for tests and benchmarks).
  size_t WatchedPaths() const;
  bool Watching(const std::string& path) const;

  // Tests only: while held, the event task reads nothing, so the kernel's queue fills up as it
  // would behind a stalled reader.
  void HoldEventsForTest(bool hold);

 private:
  struct SaveRoot {
    int64_t gameID = 0;
    std::string saveID;
    std::string path;
    bool isDir = false;
    bool recursive = false;
    uint64_t generation = 0;  // tells a walk that its root was removed, or removed and added again
  };
  struct Delivery {
    EventQueue queue;
    FSEvent event;
    const char* fullMessage;  // the warning when the queue is full
  };

  struct FolderWatch {
    std::string dir;
    std::shared_ptr<std::function<void()>> onChange;
  };

  Watcher(std::unique_ptr<Notifier> n, Options opts) : fsw_(std::move(n)), opts_(std::move(opts)) {}
  void Run(Context ctx);
  void HandleEvent(const Context& ctx, const NotifyRecord& rec);
  void HandleOverflow(const Context& ctx);
  void HandleNewPath(const Context& ctx, const std::string& key, const std::string& path);
  // Watches `dir` and every folder below it for the root `key` as registered at `generation`: the
  // lock is taken per folder to add its watch before the folder is listed without it. Ends when the
  // root is no longer that registration, or with the walk's error. Path errors met on the way go to
  // `errs`, for handleWatcherError.
  Error AddDirRecursive(const std::string& key, uint64_t generation, const std::string& dir, const WalkControl& walk,
                        std::vector<Error>& errs);
  void WatchPathLocked(const std::string& key, const std::string& path, std::vector<Error>& errs);
  void UnwatchPathLocked(const std::string& key, const std::string& path);
  void RemovePathSubtreeLocked(const std::string& key, const std::string& path);
  // Routes an error that carries a path to the roots registered at that path.
  void handleWatcherError(const Error& err);
  // The callbacks of the folder watches that a change record of `path` concerns: those on the
  // path itself and on its folder.
  std::vector<std::shared_ptr<std::function<void()>>> FolderCallbacksLocked(const std::string& path);
  static void Deliver(const Delivery& d);

  std::unique_ptr<Notifier> fsw_;
  const Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, SaveRoot> roots_;
  std::map<std::string, EventQueue> saveChans_;
  // Every path that holds a watch and the roots that own it (roots may nest or overlap).
  std::map<std::string, std::set<std::string>> pathIndex_;
  // Folder watches by id, and the ids on each folder. A folder held by both indexes has one watch.
  std::map<uint64_t, FolderWatch> folderWatches_;
  std::map<std::string, std::set<uint64_t>> folderIndex_;
  uint64_t nextFolderWatch_ = 1;
  uint64_t nextGeneration_ = 1;
  Task task_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_ = false;
  bool stopping_ = false;
  std::mutex close_mu_;
  bool closed_ = false;
  Error close_err_;
};

}  // namespace vn::monitor
