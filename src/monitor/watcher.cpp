/*
 * Runs a background task that pulls batches from a Notifier and turns each record into FSEvents
 * for registered save roots and into callbacks for folder watches. Roots are keyed by game ID and
 * save ID. pathIndex_ maps each watched path to the root keys owning it, and folderIndex_ maps
 * folders to WatchFolder ids. A path in either index shares one notifier watch, which is removed
 * only when the path leaves both. Folder roots are watched recursively, and each registration gets
 * a generation so a walk notices its root was removed or added again. Deliveries and callbacks are
 * gathered under mu_ and run after it is released.
 */
#include "monitor/watcher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"

namespace vn::monitor {
namespace {

// The NUL separator keeps IDs from running together: game 1 with save "23" and game 12 with save
// "3" give different keys.
std::string RootKey(int64_t gameID, const std::string& saveID) {
  std::string key = std::to_string(gameID);
  key.push_back('\0');
  key += saveID;
  return key;
}

// "/a/b" is under "/a", but "/a" itself and "/ab" are not.
bool HasPrefixDir(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

}  // namespace

std::string_view KindText(Kind k) {
  switch (k) {
    case Kind::ContentChanged: return "ContentChanged";
    case Kind::MetadataOnly: return "MetadataOnly";
    case Kind::RootGone: return "RootGone";
    case Kind::RootPermissionDenied: return "RootPermissionDenied";
  }
  return "Unknown";
}

// Matching names are neither walked nor watched as new folders.
bool IsRestoreArtifact(std::string_view name) {
  return name.ends_with(".__vn_tmp_old__") || name.ends_with(".__vn_tmp_new__") || name.starts_with("vn-restore-");
}

// The result carries the path as a PathError, keeps the same text, and passes the original error
// along as its cause. handleWatcherError finds roots by that path and classifies the cause.
Error WithPath(const std::string& path, Error err) {
  std::string text = err.Text();
  return Error::Typed(PathError{path}, std::move(text), {std::move(err)});
}

// Only access errors count as a permission problem; anything else is reported as the root being
// gone.
Kind classifyPathError(const Error& err) {
  if (Is(err, ENOENT) || Is(err, ENOTDIR)) return Kind::RootGone;
  if (Is(err, EACCES) || Is(err, EPERM)) return Kind::RootPermissionDenied;
  return Kind::RootGone;
}

// Opening, without reading, is the test of readability. A missing path fails the lstat with
// ENOENT, which the callers treat as absent rather than unreadable.
Error CheckReadable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys("lstat", path, errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return kOk;  // a link or a special file: nothing to open
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::Sys("open", path, errno);
  ::close(fd);
  return kOk;
}

Result<std::shared_ptr<Watcher>> Watcher::New(const Context& ctx) { return New(ctx, Options{}); }

Result<std::shared_ptr<Watcher>> Watcher::New(const Context& ctx, Options opts) {
  auto n = Notifier::Create();
  if (!n) return Fail(n.error());
  // Tests may supply their own check. Without one, every root check goes through CheckReadable.
  if (!opts.checkRoot) opts.checkRoot = CheckReadable;
  std::shared_ptr<Watcher> w(new Watcher(std::move(*n), std::move(opts)));
  Watcher* self = w.get();
  // The task holds a raw pointer. Close, which the destructor calls at the latest, joins the task
  // before the Watcher can go.
  w->task_ = Go("monitor-watcher", [self, ctx] { self->Run(ctx); });
  return w;
}

// An owner that wants the close's error calls Close first; a second call does nothing.
Watcher::~Watcher() { IgnoreError(Close()); }

// Setting stopping_ releases a Run held by HoldEventsForTest. Closing the notifier makes its Next
// return ErrNotifierClosed, so Run ends and the join returns. Later calls return the first call's
// result.
Error Watcher::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;
  {
    std::lock_guard hold(hold_mu_);
    stopping_ = true;
  }
  hold_cv_.notify_all();
  close_err_ = fsw_->Close();
  if (task_.Joinable()) task_.Join();
  return close_err_;
}

// Counts only root-owned paths, not folder watches.
size_t Watcher::WatchedPaths() const {
  std::lock_guard lock(mu_);
  return pathIndex_.size();
}

bool Watcher::Watching(const std::string& path) const {
  std::lock_guard lock(mu_);
  return pathIndex_.contains(path);
}

Error Watcher::AddRoot(int64_t gameID, const std::string& saveID, const std::string& path, bool isDir,
                       bool recursive, EventQueue events, const WalkControl& walk) {
  std::string key = RootKey(gameID, saveID);
  std::vector<Error> errs;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock: a caller that ends the walk's context and then removes the root
    // leaves nothing registered, whichever comes first.
    if (Error stopped = walk.ctx.Err()) return stopped;
    if (roots_.contains(key)) return Errorf("monitor: saveID %q (game_id=%d) already registered", saveID, gameID);
    // A root removed and added again gets a new generation, so a walk still running for the old
    // registration stops at its next folder.
    generation = nextGeneration_++;
    roots_[key] = SaveRoot{gameID, saveID, path, isDir, isDir, generation};
    saveChans_.emplace(key, events);
    if (!isDir) {
      // A file root adds a kernel watch only when neither index already has the path. On failure
      // the registration is rolled back.
      bool first = !pathIndex_.contains(path) && !folderIndex_.contains(path);
      Error err = first ? fsw_->Add(path) : kOk;
      if (err) {
        roots_.erase(key);
        saveChans_.erase(key);
        return Errorf("monitor: watch %s: %w", path, err);
      }
      pathIndex_[path].insert(key);
    }
  }
  Error stopped;
  if (isDir) {
    // A root that is there but cannot be read gets no watch: its handler hears why instead.
    Error unreadable = opts_.checkRoot(path);
    // A missing folder still goes through the walk. Its failed watch then reaches the handler
    // through the error list like any other.
    if (unreadable && !Is(unreadable, ENOENT)) {
      Log().Warn("monitor: failed to watch subdir", {Err(unreadable), F("path", path)});
      errs.push_back(WithPath(path, unreadable));
    } else {
      stopped = AddDirRecursive(key, generation, path, walk, errs);
    }
  } else if (Error unreadable = opts_.checkRoot(path)) {
    errs.push_back(WithPath(path, unreadable));
  }
  Log().Debug("monitor: root added", {F("game_id", gameID), F("save_id", saveID), F("path", path), F("is_dir", isDir)});
  // Watch failures become health events, sent after the lock is released. The return value carries
  // only the walk's stop error.
  for (const auto& e : errs) handleWatcherError(e);
  return stopped;
}

Error Watcher::RemoveRoot(int64_t gameID, const std::string& saveID) {
  std::string key = RootKey(gameID, saveID);
  std::lock_guard lock(mu_);
  // Paths are collected first because unwatching erases entries from pathIndex_. Erasing roots_
  // makes a walk in progress for this key stop at its next folder.
  std::vector<std::string> owned;
  for (const auto& [p, owners] : pathIndex_) {
    if (owners.contains(key)) owned.push_back(p);
  }
  for (const auto& p : owned) UnwatchPathLocked(key, p);
  roots_.erase(key);
  saveChans_.erase(key);
  return kOk;
}

void Watcher::WatchPathLocked(const std::string& key, const std::string& path, std::vector<Error>& errs) {
  auto it = pathIndex_.find(path);
  if (it != pathIndex_.end()) {
    it->second.insert(key);
    return;
  }
  if (!folderIndex_.contains(path)) {
    // watchFault lets a test make a watch fail before the notifier is asked.
    Error err = opts_.watchFault ? opts_.watchFault(path) : kOk;
    if (err.ok()) err = fsw_->Add(path);
    if (!err.ok()) {
      Log().Warn("monitor: failed to watch subdir", {Err(err), F("path", path)});
      // A folder that is gone or unreadable tells its root's health; one past the system's watch
      // limit is only left unwatched, or its root would be lost and found again without end.
      if (Is(err, ENOENT) || Is(err, ENOTDIR) || Is(err, EACCES) || Is(err, EPERM)) errs.push_back(WithPath(path, err));
      return;
    }
  }
  pathIndex_[path].insert(key);
}

// The kernel watch stays while a folder watch still uses the path. Other owners keep their claim.
void Watcher::UnwatchPathLocked(const std::string& key, const std::string& path) {
  auto it = pathIndex_.find(path);
  if (it == pathIndex_.end()) return;
  it->second.erase(key);
  if (it->second.empty()) {
    pathIndex_.erase(it);
    if (!folderIndex_.contains(path)) fsw_->Remove(path);
  }
}

void Watcher::RemovePathSubtreeLocked(const std::string& key, const std::string& path) {
  std::vector<std::string> gone;
  // For "/s/a" the map order is "/s/a", "/s/a-x", "/s/a.x", "/s/a/b", because '-' and '.' sort
  // below '/'. Only this key's entries are collected.
  for (auto it = pathIndex_.lower_bound(path); it != pathIndex_.end(); ++it) {
    const std::string& p = it->first;
    if (p != path && !HasPrefixDir(p, path)) {
      // "path/..." sorts right after "path" except for siblings like "path-x" or "path.x", which
      // sort between: skip those until the prefix can no longer match.
      if (p.compare(0, path.size(), path) != 0) break;
      continue;
    }
    if (it->second.contains(key)) gone.push_back(p);
  }
  for (const auto& p : gone) UnwatchPathLocked(key, p);
}

// The walk is depth-first with an explicit stack, so a deep tree does not grow the call stack.
// walk.Step runs before each folder, and its error ends the walk. A missing root or a changed
// generation ends it quietly with kOk. Folders that cannot be opened are logged and skipped.
Error Watcher::AddDirRecursive(const std::string& key, uint64_t generation, const std::string& dir,
                               const WalkControl& walk, std::vector<Error>& errs) {
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    if (Error err = walk.Step(d)) return err;
    {
      // Watched before it is listed: a folder made in it meanwhile is reported by its own record.
      std::lock_guard lock(mu_);
      auto r = roots_.find(key);
      if (r == roots_.end() || r->second.generation != generation) return kOk;  // removed meanwhile
      WatchPathLocked(key, d, errs);
    }
    DIR* dp = ::opendir(d.c_str());
    if (dp == nullptr) {
      Log().Warn("monitor: walk error during recursive watch setup", {Err(Error::Sys("open", d, errno)), F("path", d)});
      continue;
    }
    while (struct dirent* e = ::readdir(dp)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Keeps a root of "/" from producing "//name".
      std::string child = d == "/" ? "/" + std::string(name) : d + "/" + std::string(name);
      // Some file systems leave the entry type unknown. lstat decides then, without following
      // links, so a link to a folder is never walked.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0) {
          Log().Warn("monitor: walk error during recursive watch setup",
                     {Err(Error::Sys("lstat", child, errno)), F("path", child)});
          continue;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (!isDir || IsRestoreArtifact(name)) continue;
      stack.push_back(std::move(child));
    }
    ::closedir(dp);
  }
  return kOk;
}

void Watcher::HandleNewPath(const Context& ctx, const std::string& key, const std::string& path) {
  // A new path that is not a folder needs no walk. Its record has already been routed by
  // HandleEvent.
  if (IsRestoreArtifact(path::Base(path))) return;
  // Not following a link: a link to a folder elsewhere (a Wine prefix's drive link to "/") would
  // have the whole tree behind it walked and watched.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    auto r = roots_.find(key);
    if (r == roots_.end()) return;  // removed meanwhile
    generation = r->second.generation;
  }
  std::vector<Error> errs;
  (void)AddDirRecursive(key, generation, path, WalkControl{ctx, opts_.walkHook}, errs);
  for (const auto& e : errs) handleWatcherError(e);
}

void Watcher::handleWatcherError(const Error& err) {
  // Errors without a PathError are dropped.
  const PathError* pe = As<PathError>(err);
  if (pe == nullptr) return;
  Kind kind = classifyPathError(err);
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, root] : roots_) {
      // Only an error at the root's own path reaches its handler. A failure on a subfolder matches
      // no root here.
      if (root.path != pe->Path) continue;
      auto ch = saveChans_.find(key);
      if (ch == saveChans_.end()) continue;
      out.push_back({ch->second, FSEvent{root.gameID, root.saveID, kind, "", ""},
                     "monitor: root health channel full; dropping error event"});
    }
  }
  for (const auto& d : out) Deliver(d);
}

Result<uint64_t> Watcher::WatchFolder(const std::string& dir, std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  if (!pathIndex_.contains(dir) && !folderIndex_.contains(dir)) {
    if (Error err = fsw_->Add(dir)) return Fail(err);
  }
  uint64_t id = nextFolderWatch_++;
  // The callback is shared so a copy taken under the lock can still run after an UnwatchFolder.
  folderWatches_[id] = FolderWatch{dir, std::make_shared<std::function<void()>>(std::move(onChange))};
  folderIndex_[dir].insert(id);
  return id;
}

void Watcher::UnwatchFolder(uint64_t id) {
  std::shared_ptr<std::function<void()>> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = folderWatches_.find(id);
  if (it == folderWatches_.end()) return;
  const std::string dir = it->second.dir;
  dropped = std::move(it->second.onChange);
  folderWatches_.erase(it);
  auto f = folderIndex_.find(dir);
  // folderIndex_ and folderWatches_ change together, so the entry for this id's folder is there.
  f->second.erase(id);
  if (f->second.empty()) {
    folderIndex_.erase(f);
    if (!pathIndex_.contains(dir)) fsw_->Remove(dir);
  }
}

Error Watcher::CheckRoot(const std::string& path) { return opts_.checkRoot(path); }

// Collects watches on the path itself and on its parent, so a record for "/d/f" runs the callbacks
// of "/d/f" and "/d".
std::vector<std::shared_ptr<std::function<void()>>> Watcher::FolderCallbacksLocked(const std::string& path) {
  std::vector<std::shared_ptr<std::function<void()>>> out;
  for (const std::string& dir : {path, path::Dir(path)}) {
    auto f = folderIndex_.find(dir);
    if (f == folderIndex_.end()) continue;
    for (uint64_t id : f->second) out.push_back(folderWatches_.at(id).onChange);
    if (path == "/") break;  // its own folder
  }
  return out;
}

void Watcher::Deliver(const Delivery& d) {
  // TrySend does not wait. When the queue is full the event is dropped and logged.
  if (!d.queue.TrySend(d.event)) {
    Log().Warn(d.fullMessage, {F("game_id", d.event.GameID), F("save_id", d.event.SaveID)});
  }
}

// Folder callbacks run first, outside the lock. Owners are found by the exact path, or else by its
// parent, which covers records for entries in a watched folder. New folders are walked, and events
// built, only after the lock is released in between.
void Watcher::HandleEvent(const Context& ctx, const NotifyRecord& rec) {
  const std::string& p = rec.Path;
  std::string op = OpText(rec.Ops);
  std::vector<std::string> created;  // roots for which the path may be a new folder to watch
  std::vector<std::pair<std::string, bool>> targets;  // owner key, whether the root itself went
  std::vector<std::shared_ptr<std::function<void()>>> folderCallbacks;
  std::vector<std::string> attributesOfRoot;  // roots whose own attributes changed
  {
    std::lock_guard lock(mu_);
    folderCallbacks = FolderCallbacksLocked(p);
  }
  for (const auto& cb : folderCallbacks) (*cb)();
  {
    std::lock_guard lock(mu_);
    auto it = pathIndex_.find(p);
    if (it == pathIndex_.end()) it = pathIndex_.find(path::Dir(p));
    if (it == pathIndex_.end()) return;
    // Owners are copied because RemovePathSubtreeLocked may erase the entry the iterator points
    // at.
    std::set<std::string> owners = it->second;
    for (const auto& key : owners) {
      auto r = roots_.find(key);
      if (r == roots_.end()) continue;
      const SaveRoot& root = r->second;
      // When the root itself is removed or renamed, the only outcome is RootGone.
      if (p == root.path && (rec.Ops & (OpRemove | OpRename))) {
        targets.emplace_back(key, true);
        continue;
      }
      if (p == root.path && (rec.Ops & OpChmod)) attributesOfRoot.push_back(root.path);
      // A record that is only a mode change neither walks nor unwatches anything.
      if (root.isDir && rec.Ops != OpChmod) {
        if (rec.Ops & OpCreate) created.push_back(key);
        if (rec.Ops & (OpRemove | OpRename)) RemovePathSubtreeLocked(key, p);
      }
      targets.emplace_back(key, false);
    }
  }
  for (const auto& key : created) HandleNewPath(ctx, key, p);

  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, gone] : targets) {
      auto r = roots_.find(key);
      auto ch = saveChans_.find(key);
      if (r == roots_.end() || ch == saveChans_.end()) continue;
      // Exactly OpChmod gives MetadataOnly. OpWrite|OpChmod gives ContentChanged.
      Kind kind = gone ? Kind::RootGone : rec.Ops == OpChmod ? Kind::MetadataOnly : Kind::ContentChanged;
      out.push_back({ch->second, FSEvent{r->second.gameID, r->second.saveID, kind, p, op},
                     gone ? "monitor: event channel full; dropping RootGone event"
                          : "monitor: event channel full; dropping event"});
    }
  }
  for (const auto& d : out) Deliver(d);
  // A root whose mode changed may have lost its read permission: say so rather than go deaf.
  for (const auto& path : attributesOfRoot) {
    // A root that is gone says so by its own record (the last link of a file changes its attributes).
    if (Error err = opts_.checkRoot(path); err && !Is(err, ENOENT)) {
      Log().Warn("monitor: root no longer readable", {Err(err), F("path", path)});
      handleWatcherError(WithPath(path, err));
    }
  }
}

// The kernel dropped records: any root may have changed and folders may have appeared unwatched.
void Watcher::HandleOverflow(const Context& ctx) {
  // Every root gets a ContentChanged event with operation "OVERFLOW". Every folder root is walked
  // again, because folders made during the lost records may be unwatched. Paths already watched
  // only gain their owner again.
  Log().Warn("monitor: change notifier queue overflowed; treating every root as changed");
  std::vector<Delivery> out;
  std::vector<Error> errs;
  std::vector<std::shared_ptr<std::function<void()>>> folderCallbacks;
  std::vector<std::tuple<std::string, uint64_t, std::string>> folderRoots;  // key, generation, path
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fw] : folderWatches_) folderCallbacks.push_back(fw.onChange);
    for (const auto& [key, root] : roots_) {
      if (root.isDir) folderRoots.emplace_back(key, root.generation, root.path);
      auto ch = saveChans_.find(key);
      if (ch == saveChans_.end()) continue;
      out.push_back({ch->second, FSEvent{root.gameID, root.saveID, Kind::ContentChanged, root.path, "OVERFLOW"},
                     "monitor: event channel full; dropping event"});
    }
  }
  for (const auto& [key, generation, path] : folderRoots) {
    // The first walk that returns an error, which means the context is done, stops the rest.
    if (AddDirRecursive(key, generation, path, WalkControl{ctx, opts_.walkHook}, errs)) break;
  }
  for (const auto& d : out) Deliver(d);
  for (const auto& e : errs) handleWatcherError(e);
  for (const auto& cb : folderCallbacks) (*cb)();
}

// While hold_ is set, Run waits before its next read and records queue up in the kernel.
void Watcher::HoldEventsForTest(bool hold) {
  {
    std::lock_guard lock(hold_mu_);
    hold_ = hold;
  }
  hold_cv_.notify_all();
}

void Watcher::Run(Context ctx) {
  // Cancellation wakes the hold wait so a held Run can still end.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(hold_mu_);
    hold_cv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait(lock, [&] { return !hold_ || stopping_ || ctx.IsDone(); });
    }
    auto batch = fsw_->Next(ctx);
    if (!batch) {
      // A closed notifier or a done context ends Run quietly. Any other failure is logged and also
      // ends it, and nothing restarts the loop.
      if (!Is(batch.error(), ErrNotifierClosed) && !ctx.IsDone()) {
        Log().Error("monitor: change notifier failed; watcher stopped", {Err(batch.error())});
      }
      return;
    }
    // Records are handled in order on this one thread, so a handler's events are sent in record
    // order.
    for (const auto& rec : *batch) {
      if (rec.Overflow) {
        HandleOverflow(ctx);
      } else {
        HandleEvent(ctx, rec);
      }
    }
  }
}

}  // namespace vn::monitor
