#include "monitor/watcher.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"

namespace vn::monitor {
namespace {

std::string RootKey(int64_t gameID, const std::string& saveID) {
  std::string key = std::to_string(gameID);
  key.push_back('\0');
  key += saveID;
  return key;
}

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

bool IsRestoreArtifact(std::string_view name) {
  return name.ends_with(".__vn_tmp_old__") || name.ends_with(".__vn_tmp_new__") || name.starts_with("vn-restore-");
}

Result<std::shared_ptr<Watcher>> Watcher::New(const Context& ctx) {
  auto n = Notifier::Create();
  if (!n) return Fail(n.error());
  std::shared_ptr<Watcher> w(new Watcher(std::move(*n)));
  Watcher* self = w.get();
  w->task_ = Go("monitor-watcher", [self, ctx] { self->Run(ctx); });
  return w;
}

Watcher::~Watcher() { Close(); }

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

size_t Watcher::WatchedPaths() const {
  std::lock_guard lock(mu_);
  return pathIndex_.size();
}

bool Watcher::Watching(const std::string& path) const {
  std::lock_guard lock(mu_);
  return pathIndex_.contains(path);
}

Error Watcher::AddRoot(int64_t gameID, const std::string& saveID, const std::string& path, bool isDir,
                       bool recursive, EventQueue events) {
  std::string key = RootKey(gameID, saveID);
  {
    std::lock_guard lock(mu_);
    if (roots_.contains(key)) return Errorf("monitor: saveID %q (game_id=%d) already registered", saveID, gameID);
    roots_[key] = SaveRoot{gameID, saveID, path, isDir, isDir};
    saveChans_.emplace(key, events);
    if (isDir) {
      AddDirRecursiveLocked(key, path);
    } else {
      bool first = !pathIndex_.contains(path);
      Error err = first ? fsw_->Add(path) : kOk;
      if (err) {
        roots_.erase(key);
        saveChans_.erase(key);
        return Errorf("monitor: watch %s: %w", path, err);
      }
      pathIndex_[path].insert(key);
    }
  }
  Log().Debug("monitor: root added", {F("game_id", gameID), F("save_id", saveID), F("path", path), F("is_dir", isDir)});
  return kOk;
}

Error Watcher::RemoveRoot(int64_t gameID, const std::string& saveID) {
  std::string key = RootKey(gameID, saveID);
  std::lock_guard lock(mu_);
  std::vector<std::string> owned;
  for (const auto& [p, owners] : pathIndex_) {
    if (owners.contains(key)) owned.push_back(p);
  }
  for (const auto& p : owned) UnwatchPathLocked(key, p);
  roots_.erase(key);
  saveChans_.erase(key);
  return kOk;
}

void Watcher::WatchPathLocked(const std::string& key, const std::string& path) {
  auto it = pathIndex_.find(path);
  if (it != pathIndex_.end()) {
    it->second.insert(key);
    return;
  }
  if (Error err = fsw_->Add(path)) {
    Log().Warn("monitor: failed to watch subdir", {Err(err), F("path", path)});
    return;
  }
  pathIndex_[path].insert(key);
}

void Watcher::UnwatchPathLocked(const std::string& key, const std::string& path) {
  auto it = pathIndex_.find(path);
  if (it == pathIndex_.end()) return;
  it->second.erase(key);
  if (it->second.empty()) {
    pathIndex_.erase(it);
    fsw_->Remove(path);
  }
}

void Watcher::RemovePathSubtreeLocked(const std::string& key, const std::string& path) {
  std::vector<std::string> gone;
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

void Watcher::AddDirRecursiveLocked(const std::string& key, const std::string& root) {
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    WatchPathLocked(key, dir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Log().Warn("monitor: walk error during recursive watch setup", {Err(Error::Sys("open", dir, errno)), F("path", dir)});
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      std::string child = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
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
    ::closedir(d);
  }
}

void Watcher::HandleNewPath(const std::string& key, const std::string& path) {
  if (IsRestoreArtifact(path::Base(path))) return;
  // Not following a link: a link to a folder elsewhere (a Wine prefix's drive link to "/") would
  // have the whole tree behind it walked and watched.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::lock_guard lock(mu_);
  if (!roots_.contains(key)) return;  // removed meanwhile
  AddDirRecursiveLocked(key, path);
}

void Watcher::Deliver(const Delivery& d) {
  if (!d.queue.TrySend(d.event)) {
    Log().Warn(d.fullMessage, {F("game_id", d.event.GameID), F("save_id", d.event.SaveID)});
  }
}

void Watcher::HandleEvent(const NotifyRecord& rec) {
  const std::string& p = rec.Path;
  std::string op = OpText(rec.Ops);
  std::vector<std::string> created;  // roots for which the path may be a new folder to watch
  std::vector<std::pair<std::string, bool>> targets;  // owner key, whether the root itself went
  {
    std::lock_guard lock(mu_);
    auto it = pathIndex_.find(p);
    if (it == pathIndex_.end()) it = pathIndex_.find(path::Dir(p));
    if (it == pathIndex_.end()) return;
    std::set<std::string> owners = it->second;
    for (const auto& key : owners) {
      auto r = roots_.find(key);
      if (r == roots_.end()) continue;
      const SaveRoot& root = r->second;
      if (p == root.path && (rec.Ops & (OpRemove | OpRename))) {
        targets.emplace_back(key, true);
        continue;
      }
      if (root.isDir && rec.Ops != OpChmod) {
        if (rec.Ops & OpCreate) created.push_back(key);
        if (rec.Ops & (OpRemove | OpRename)) RemovePathSubtreeLocked(key, p);
      }
      targets.emplace_back(key, false);
    }
  }
  for (const auto& key : created) HandleNewPath(key, p);

  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, gone] : targets) {
      auto r = roots_.find(key);
      auto ch = saveChans_.find(key);
      if (r == roots_.end() || ch == saveChans_.end()) continue;
      Kind kind = gone ? Kind::RootGone : rec.Ops == OpChmod ? Kind::MetadataOnly : Kind::ContentChanged;
      out.push_back({ch->second, FSEvent{r->second.gameID, r->second.saveID, kind, p, op},
                     gone ? "monitor: event channel full; dropping RootGone event"
                          : "monitor: event channel full; dropping event"});
    }
  }
  for (const auto& d : out) Deliver(d);
}

// The kernel dropped records: any root may have changed and folders may have appeared unwatched.
void Watcher::HandleOverflow() {
  Log().Warn("monitor: change notifier queue overflowed; treating every root as changed");
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, root] : roots_) {
      if (root.isDir) AddDirRecursiveLocked(key, root.path);
      auto ch = saveChans_.find(key);
      if (ch == saveChans_.end()) continue;
      out.push_back({ch->second, FSEvent{root.gameID, root.saveID, Kind::ContentChanged, root.path, "OVERFLOW"},
                     "monitor: event channel full; dropping event"});
    }
  }
  for (const auto& d : out) Deliver(d);
}

void Watcher::HoldEventsForTest(bool hold) {
  {
    std::lock_guard lock(hold_mu_);
    hold_ = hold;
  }
  hold_cv_.notify_all();
}

void Watcher::Run(Context ctx) {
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
      if (!Is(batch.error(), ErrNotifierClosed) && !ctx.IsDone()) {
        Log().Error("monitor: change notifier failed; watcher stopped", {Err(batch.error())});
      }
      return;
    }
    for (const auto& rec : *batch) {
      if (rec.Overflow) {
        HandleOverflow();
      } else {
        HandleEvent(rec);
      }
    }
  }
}

}  // namespace vn::monitor
