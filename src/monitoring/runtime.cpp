// The engine's tasks: save drivers, parent-folder watchers, root handlers and re-enumeration.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "monitoring/identity.h"
#include "monitoring/monitoring.h"
#include "snapshot/payload.h"

namespace vn::monitoring {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The nearest existing ancestor of `root` (its parent first), stopping at the file-system root.
std::string NearestExistingAncestor(const std::string& root) {
  std::string dir = path::Dir(root);
  while (!Exists(dir) && path::Dir(dir) != dir) dir = path::Dir(dir);
  return dir;
}

}  // namespace

void Monitoring::runSafe(std::string name, std::function<void()> fn) {
  wg_.Go(std::move(name), std::move(fn));
}

void Monitoring::emit(Event ev) { (void)events_.TrySend(std::move(ev)); }

// ---- save driver ----

void Monitoring::runServed(std::string name, std::function<void(std::shared_ptr<void> counted)> fn) {
  exec_.Post(std::move(name), [fn = std::move(fn), counted = wg_.Hold()]() mutable { fn(std::move(counted)); });
}

// What a save driver's cases refer to, owned by its served Select. The count of the task goes last.
struct Monitoring::saveDriver {
  std::shared_ptr<void> counted;
  Context ctx;
  int64_t gameID = 0;
  std::shared_ptr<pathState> ps;
  std::shared_ptr<saveEntry> se;
  std::chrono::nanoseconds debounce{};
  Timer timer;
  bool timerRunning = false;
  bool done = false;
};

void Monitoring::startSaveDriver(const Context& gameCtx, int64_t gameID, const std::shared_ptr<pathState>& ps,
                                 const std::shared_ptr<saveEntry>& se, std::chrono::nanoseconds debounce) {
  auto [ctx, cancel] = WithCancel(gameCtx);
  se->cancel = cancel;
  runServed("monitoring-driver/" + se->tracked.SaveID,
            [this, ctx = ctx, gameID, ps, se, debounce](std::shared_ptr<void> counted) {
              runSaveDriver(saveDriver{std::move(counted), ctx, gameID, ps, se, debounce, clock_.NewStoppedTimer()});
            });
}

void Monitoring::runSaveDriver(saveDriver locals) {
  Select sel;
  auto& [counted, ctx, gameID, ps, se, debounce, timer, timerRunning, done] = sel.Own(std::move(locals));
  if (se->sm.NeedsBaselineCheck()) {
    runBaselineCheck(gameID, *ps, *se, timer, timerRunning, debounce);
    se->sm.ClearBaselineCheck();
  }
  sel.Done(ctx, [&] { done = true; });
  sel.Recv(se->inputCh, [&](Input in) {
    executeSideEffects(gameID, *se, se->sm.HandleInput(in), timer, timerRunning, debounce);
  });
  sel.Timer(timer, [&] {
    timerRunning = false;
    metrics_.RecordDebounceExpiration();
    executeSideEffects(gameID, *se, se->sm.HandleInput({InputKind::DebounceExpired}), timer, timerRunning, debounce);
  });
  sel.Serve(exec_, [&] { return done; }, [&] { timer.Stop(); });
}

void Monitoring::runBaselineCheck(int64_t gameID, const pathState& ps, saveEntry& se, Timer& timer,
                                  bool& timerRunning, std::chrono::nanoseconds debounce) {
  const std::string& savePath = se.tracked.MonitoredLocation;
  const std::string& saveID = se.tracked.SaveID;
  snapshot::PayloadSelection sel = PayloadSelectionFromPlan(ps.layoutPlan.get());
  auto inject = [&](InputKind kind) {
    executeSideEffects(gameID, se, se.sm.HandleInput({kind}), timer, timerRunning, debounce);
  };
  auto newest = snapshot::PayloadNewestMtime(savePath, sel.Includes, sel.Excludes);
  if (!newest) {
    Log().Warn("monitoring: baseline check: payload paths failed; injecting RootGone",
               {Err(newest.error()), F("save_id", saveID), F("path", savePath)});
    inject(InputKind::RootGone);
    return;
  }
  if (!newest->Found) {
    Log().Info("monitoring: baseline check: empty payload; injecting ContentChanged", {F("save_id", saveID)});
  } else {
    Log().Info("monitoring: baseline check: fingerprint advanced or missing cache; injecting ContentChanged",
               {F("save_id", saveID)});
  }
  inject(InputKind::ContentChanged);
}

void Monitoring::executeSideEffects(int64_t gameID, saveEntry& se, const std::vector<SideEffect>& effects,
                                    Timer& timer, bool& timerRunning, std::chrono::nanoseconds debounce) {
  const std::string& saveID = se.tracked.SaveID;
  bool persist = false;
  for (const SideEffect& e : effects) {
    switch (e.Kind) {
      case SideEffectKind::EffectArmDebounce:
        timer.Reset(debounce);
        if (!timerRunning) {
          timerRunning = true;
          emit({std::string(EventCapturePending), gameID, saveID});
        }
        break;
      case SideEffectKind::EffectStopDebounce:
        if (timerRunning) {
          timer.Stop();
          timerRunning = false;
          emit({std::string(EventPendingCleared), gameID, saveID});
        }
        break;
      case SideEffectKind::EffectRequestSnapshot: {
        std::optional<snapshot::SnapshotRequest> req;
        {
          std::shared_lock lock(mu_);
          auto g = games_.find(gameID);
          if (g != games_.end()) {
            for (const auto& ps : g->second->pathStates) {
              auto s = ps->saves.find(saveID);
              if (s != ps->saves.end() && s->second.get() == &se) {
                req = buildSnapshotReq(*g->second, *ps, se);
                break;
              }
            }
          }
        }
        if (!req) {
          Log().Debug("monitoring: driver: snapshot request skipped (game stopped)",
                      {F("save_id", saveID), F("game_id", gameID)});
          break;
        }
        if (snapshotReqs_.TrySend(*req)) {
          metrics_.RecordCandidatesQueued();
          Log().Info("monitoring: driver: snapshot request sent", {F("save_id", saveID), F("game_id", gameID)});
        } else {
          Log().Warn("monitoring: driver: snapshot request channel full; dropped",
                     {F("save_id", saveID), F("game_id", gameID)});
          emit({std::string(EventPendingCleared), gameID, saveID});
        }
        maybeReportLayoutProblem(*req);
        break;
      }
      case SideEffectKind::EffectPersist:
        persist = true;
        break;
      case SideEffectKind::EffectEmit:
        emit({e.EventKind, gameID, saveID});
        break;
    }
  }
  if (persist) {
    if (Error err = persistSnapshot()) {
      Log().Error("monitoring: driver: persist state failed", {Err(err), F("save_id", saveID), F("game_id", gameID)});
    }
  }
}

// ---- parent-folder watcher ----

namespace {

// A missing root's watch on its nearest existing ancestor, on the file watcher's task: it moves
// down as missing folders appear, and once the root can be read it sends RootRestored and ends.
class parentDirWatch : public std::enable_shared_from_this<parentDirWatch> {
 public:
  parentDirWatch(std::shared_ptr<monitor::WatcherIface> w, std::string rootPath, Chan<Input> inputCh)
      : w_(std::move(w)), rootPath_(std::move(rootPath)), inputCh_(std::move(inputCh)) {}

  Error Watch(const std::string& dir) {
    std::lock_guard lock(mu_);
    auto id = w_->WatchFolder(dir, Callback());
    if (!id) return id.error();
    id_ = *id;
    watching_ = dir;
    return kOk;
  }

  // Ends with `ctx`; the cancel function ends it too.
  CancelFunc EndWith(const Context& ctx) {
    std::weak_ptr<parentDirWatch> weak = weak_from_this();
    auto reg = ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->End();
    });
    {
      std::lock_guard lock(mu_);
      if (!ended_) reg_ = std::move(reg);
    }
    return [self = shared_from_this()] { self->End(); };
  }

  void End() {
    uint64_t id;
    CancelRegistration reg;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      id = id_;
      reg = std::move(reg_);
    }
    w_->UnwatchFolder(id);
  }

 private:
  std::function<void()> Callback() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Changed();
    };
  }

  // On the watcher's task. Whatever the record names, what matters is whether the root can be read
  // now: a root made together with its missing parents, or moved in while the watch moved down,
  // names no entry of the watched folder.
  void Changed() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (w_->CheckRoot(rootPath_)) {
        // A missing ancestor of the root came into being: watch it instead, so the root's own
        // creation inside it is seen.
        std::string nearer = NearestExistingAncestor(rootPath_);
        if (nearer != watching_) {
          if (auto id = w_->WatchFolder(nearer, Callback())) {
            w_->UnwatchFolder(id_);
            id_ = *id;
            watching_ = nearer;
          }
        }
        if (w_->CheckRoot(rootPath_)) return;
      }
    }
    Log().Info("monitoring: parent-dir watcher: path accessible, sending RootRestored", {F("path", rootPath_)});
    // Never wait on the watcher's task. The queue holds one input per parent-folder watcher.
    if (!inputCh_.TrySend({InputKind::RootRestored})) {
      Log().Warn("monitoring: parent-dir watcher: root input queue full; RootRestored dropped", {F("path", rootPath_)});
    }
    End();
  }

  const std::shared_ptr<monitor::WatcherIface> w_;
  const std::string rootPath_;
  const Chan<Input> inputCh_;
  std::mutex mu_;
  uint64_t id_ = 0;
  std::string watching_;
  bool ended_ = false;
  CancelRegistration reg_;
};

}  // namespace

CancelFunc Monitoring::startParentDirWatcher(const std::shared_ptr<monitor::WatcherIface>& w, const Context& ctx,
                                             const std::string& rootPath, const Chan<Input>& inputCh) {
  std::string watchDir = NearestExistingAncestor(rootPath);
  if (!w) {
    Log().Error("monitoring: parent-dir watcher: failed to create change notifier",
                {Err(Error::New("monitoring: watcher not running")), F("path", rootPath)});
    return {};
  }
  auto watch = std::make_shared<parentDirWatch>(w, rootPath, inputCh);
  if (Error err = watch->Watch(watchDir)) {
    Log().Error("monitoring: parent-dir watcher: failed to watch directory", {Err(err), F("watch_dir", watchDir)});
    return {};
  }
  if (!w->CheckRoot(rootPath)) {
    watch->End();
    Log().Info("monitoring: parent-dir watcher: path already accessible; sending RootRestored inline",
               {F("path", rootPath)});
    // Never wait here: the caller may hold the engine's lock, and the root's handler reads this
    // queue. It holds one input per parent-folder watcher, so it has room.
    if (!inputCh.TrySend({InputKind::RootRestored})) {
      Log().Warn("monitoring: parent-dir watcher: root input queue full; RootRestored dropped", {F("path", rootPath)});
    }
    return {};
  }
  Log().Info("monitoring: parent-dir watcher: started", {F("monitored_path", rootPath), F("watch_dir", watchDir)});
  return watch->EndWith(ctx);
}

// ---- root handler ----

void Monitoring::broadcastToSaves(const pathState& ps, InputKind kind) {
  std::unique_lock lock(mu_);
  for (const auto& [id, se] : ps.saves) (void)se->inputCh.TrySend({kind});
}

// What a root handler's cases refer to, owned by its served Select. The count of the task goes last.
struct Monitoring::rootHandler {
  std::shared_ptr<void> counted;
  Context gameCtx;
  std::shared_ptr<monitoredGame> g;
  std::shared_ptr<pathState> ps;
  int64_t gameID = 0;
  std::chrono::nanoseconds debounce{};
  CancelFunc parentCancel;
  Timer timer;
  bool timerRunning = false;
  std::optional<monitor::FSEvent> lastTrigger;
  bool done = false;
};

void Monitoring::startRootHandler(const Context& gameCtx, const std::shared_ptr<monitoredGame>& g,
                                  const std::shared_ptr<pathState>& ps) {
  runServed("monitoring-roothandler", [this, gameCtx, g, ps](std::shared_ptr<void> counted) {
    const int64_t gameID = ps->path.GameID;
    runRootEventHandler(rootHandler{std::move(counted), gameCtx, g, ps, gameID, debounceDuration(gameID), {},
                                    clock_.NewStoppedTimer()});
  });
}

void Monitoring::runRootEventHandler(rootHandler locals) {
  Select sel;
  auto& [counted, gameCtx, g, ps, gameID, debounce, parentCancel, timer, timerRunning, lastTrigger, done] =
      sel.Own(std::move(locals));
  sel.Done(gameCtx, [&] { done = true; });
  sel.Recv(
      ps->rootCh,
      [&](monitor::FSEvent ev) {
        if (ev.Kind == monitor::Kind::RootGone || ev.Kind == monitor::Kind::RootPermissionDenied) {
          handleRootGone(gameCtx, g, ps, parentCancel);
          return;
        }
        metrics_.RecordFSEvent();
        timer.Reset(debounce);
        timerRunning = true;
        broadcastToSaves(*ps, InputKind::ContentChanged);
        lastTrigger = std::move(ev);
      },
      [&] { done = true; });
  sel.Timer(timer, [&] {
    timerRunning = false;
    metrics_.RecordDebounceExpiration();
    reEnumerateAndDiff(gameCtx, g, ps, debounce, lastTrigger ? &*lastTrigger : nullptr);
    broadcastToSaves(*ps, InputKind::DebounceExpired);
    lastTrigger.reset();
  });
  sel.Recv(
      ps->rootInputCh,
      [&](Input in) {
        if (in.Kind == InputKind::RootRestored) recoverRoot(gameCtx, g, ps, parentCancel);
      },
      [&] { done = true; });
  sel.Serve(exec_, [&] { return done; }, [&] {
    if (parentCancel) parentCancel();
    timer.Stop();
  });
}

void Monitoring::handleRootGone(const Context& gameCtx, const std::shared_ptr<monitoredGame>& g,
                                const std::shared_ptr<pathState>& ps, CancelFunc& parentCancel) {
  const int64_t gameID = ps->path.GameID;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, se] : ps->saves) {
      if (!se->inputCh.TrySend({InputKind::RootGone})) {
        Log().Warn("monitoring: inputCh full; RootGone dropped", {F("game_id", gameID), F("save_id", id)});
      }
    }
  }
  emit({std::string(EventMonitoredGameUpdated), gameID, ""});
  persistStateLocked();
  if (auto w = currentWatcher()) w->RemoveRoot(gameID, ps->path.ID);
  if (parentCancel) parentCancel();
  parentCancel = startParentDirWatcher(currentWatcher(), gameCtx, ps->path.MonitoredLocation, ps->rootInputCh);
}

void Monitoring::recoverRoot(const Context& gameCtx, const std::shared_ptr<monitoredGame>& g,
                             const std::shared_ptr<pathState>& ps, CancelFunc& parentCancel) {
  const int64_t gameID = ps->path.GameID;
  const std::string& root = ps->path.MonitoredLocation;
  if (parentCancel) parentCancel();
  parentCancel = {};
  bool wasMissing;
  CancelFunc own;
  {
    std::unique_lock lock(mu_);
    wasMissing = ps->rootMissing;
    own = std::move(ps->parentDirCancel);
    ps->parentDirCancel = {};
  }
  if (own) own();

  Error err;
  struct stat st;
  bool isDir = false;
  if (::lstat(root.c_str(), &st) != 0) {
    err = Errorf("re-Lstat after RootRestored: %w", Error::Sys("lstat", root, errno));
  } else {
    isDir = S_ISDIR(st.st_mode);
    const std::string& kind = ps->layoutPlan ? ps->layoutPlan->Discovery.Kind : std::string();
    if ((kind == "files" || kind == "dirs") && !isDir) {
      err = Errorf("discover=%s requires a directory but root is not", kind);
    } else if (auto w = currentWatcher()) {
      if (Error e = w->AddRoot(gameID, ps->path.ID, root, isDir, false, ps->rootCh)) err = Errorf("AddRoot: %w", e);
    }
  }
  if (err) {
    bool reArm = wasMissing && Is(err, ENOENT);
    Log().Warn("monitoring: root handler: RootRestored recovery aborted; keeping rootMissing",
               {Err(err), F("game_id", gameID), F("path", root), F("re_arm", reArm)});
    if (reArm) {
      CancelFunc c = startParentDirWatcher(currentWatcher(), gameCtx, root, ps->rootInputCh);
      std::unique_lock lock(mu_);
      ps->parentDirCancel = std::move(c);
    }
    return;
  }
  reEnumerateAndDiff(gameCtx, g, ps, debounceDuration(gameID), nullptr);
  {
    std::unique_lock lock(mu_);
    ps->rootMissing = false;
    for (const auto& [id, se] : ps->saves) {
      if (!se->inputCh.TrySend({InputKind::RootRestored})) {
        Log().Warn("monitoring: inputCh full; RootRestored dropped", {F("game_id", gameID), F("save_id", id)});
      }
    }
  }
  if (wasMissing) emit({std::string(EventMonitoredGameUpdated), gameID, ""});
}

void Monitoring::reEnumerateAndDiff(const Context& gameCtx, const std::shared_ptr<monitoredGame>& g,
                                    const std::shared_ptr<pathState>& ps, std::chrono::nanoseconds debounce,
                                    const monitor::FSEvent* trigger) {
  const auto started = std::chrono::steady_clock::now();
  const int64_t gameID = ps->path.GameID;
  const std::string& root = ps->path.MonitoredLocation;
  auto deferred = [&] {
    if (ps->restoring == 0) return false;
    ps->changeAfterRestore = true;
    Log().Info("monitoring: root handler: re-enumeration deferred while a restore runs",
               {F("game_id", gameID), F("root_path", root)});
    return true;
  };
  {
    std::unique_lock lock(mu_);
    if (deferred()) return;
  }
  const layoutcompile::Plan* plan = ps->layoutPlan.get();
  auto en = EnumerateEntries(root, plan);
  if (!en) {
    Log().Warn("monitoring: root handler: re-enumerate failed", {Err(en.error()), F("root", root)});
    return;
  }
  struct Candidate {
    std::string id;
    DiscoveredEntry entry;
  };
  std::vector<Candidate> candidates;
  std::map<std::string, int> counts;
  int64_t continuityEmpty = 0, continuityErrors = 0, collisions = 0, nameFallbacks = 0;
  for (auto& e : en->Entries) {
    Continuity c = EvalContinuity(plan, e.Context);
    if (!c.Ok) {
      continuityEmpty++;
      continue;
    }
    if (c.Errored) continuityErrors++;
    counts[c.SaveID]++;
    candidates.push_back({c.SaveID, std::move(e)});
  }

  // Which saves of the root changed: their payload holds a regular file. Listing the payloads is
  // file-system work, so it runs without the engine's lock (only this handler edits the root's
  // save table, and a save replaced meanwhile is recognised by its record).
  std::set<std::string> keptIDs;
  for (const auto& c : candidates) {
    if (counts[c.id] == 1) keptIDs.insert(c.id);
  }
  std::map<std::string, std::shared_ptr<saveEntry>> existing;
  {
    std::shared_lock lock(mu_);
    existing = ps->saves;
  }
  std::map<std::string, std::shared_ptr<saveEntry>> changedBefore;
  snapshot::PayloadSelection sel = PayloadSelectionFromPlan(plan);
  for (const auto& [id, se] : existing) {
    if (!keptIDs.contains(id)) continue;
    auto newest = snapshot::PayloadNewestMtime(se->tracked.MonitoredLocation, sel.Includes, sel.Excludes);
    if (!newest) {
      Log().Debug("monitoring: payload paths for changed check failed, skip", {Err(newest.error()), F("save_id", id)});
      continue;
    }
    if (newest->Found) changedBefore[id] = se;
  }

  std::vector<std::string> removed, changed;
  std::vector<Candidate> added;
  std::vector<std::shared_ptr<saveEntry>> changedEntries;
  {
    std::unique_lock lock(mu_);
    if (deferred()) return;
    if (plan == nullptr) {
      Log().Warn("monitoring: reEnumerateAndDiff: nil layoutPlan; ps.saves untouched",
                 {F("game_id", gameID), F("root_path", root)});
      return;
    }
    for (const auto& [id, n] : counts) {
      if (n > 1) collisions += n;
    }
    for (auto& c : candidates) {
      if (keptIDs.contains(c.id) && !ps->saves.contains(c.id)) added.push_back(c);
    }
    for (const auto& [id, se] : ps->saves) {
      if (!keptIDs.contains(id)) {
        removed.push_back(id);
        continue;
      }
      auto ch = changedBefore.find(id);
      if (ch != changedBefore.end() && ch->second == se) {
        changed.push_back(id);
        changedEntries.push_back(se);
      }
    }
    std::sort(added.begin(), added.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    // removed and changed come from a sorted map already.

    for (const auto& id : removed) {
      auto se = ps->saves[id];
      ps->saves.erase(id);
      lock.unlock();
      if (se->cancel) se->cancel();
      emit({std::string(EventSaveRemoved), gameID, id});
      lock.lock();
    }
    for (const auto& c : added) {
      auto se = std::make_shared<saveEntry>();
      std::string savePath = SavePathOf(root, *plan, c.entry);
      se->tracked.ID = NewULID();
      se->tracked.GameID = gameID;
      se->tracked.MonitoredLocation = savePath;
      se->tracked.SaveID = c.id;
      se->tracked.RootHealth = "ok";
      DisplayName dn = EvalDisplayName(plan, c.entry.Context, c.id);
      se->displayName = dn.Name;
      se->nameExtractionFailed = dn.Failed;
      if (dn.Failed) nameFallbacks++;
      ps->saves[c.id] = se;
      bool paused = g->paused;
      // Under the lock: StopGame reads the save's cancel function under it.
      startSaveDriver(gameCtx, gameID, ps, se, debounce);
      lock.unlock();
      if (paused && !se->inputCh.TrySend({InputKind::PauseRequested})) {
        Log().Warn("monitoring: reEnumerateAndDiff: inputCh full; PauseRequested dropped",
                   {F("game_id", gameID), F("save_id", c.id)});
      }
      emit({std::string(EventSaveUpdated), gameID, c.id});
      lock.lock();
    }
  }
  auto counter = [&](const char* msg, const char* field, int64_t n) {
    if (n > 0) Log().Warn(msg, {F("game_id", gameID), F("root_path", root), F(field, n)});
  };
  counter("monitoring: name rule produced no name; falling back to save_id", "name_fallbacks", nameFallbacks);
  counter("monitoring: continuity extractor failed; falling back to entry SaveID", "continuity_extractor_errors",
          continuityErrors);
  counter("monitoring: continuity returned empty; entries skipped", "continuity_empty", continuityEmpty);
  counter("monitoring: continuity ID collisions; conflicting entries skipped", "continuity_collisions", collisions);
  for (const auto& se : changedEntries) {
    if (se->inputCh.TrySend({InputKind::DebounceExpired})) {
      metrics_.RecordDebounceExpiration();
    } else {
      Log().Warn("monitoring: inputCh full; DebounceExpired for changed entry dropped",
                 {F("save_id", se->tracked.SaveID), F("game_id", gameID)});
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  metrics_.RecordReenumeration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  const auto& d = plan->Discovery;
  Log().Info("monitoring: root handler: re-enumeration complete",
             {F("game_id", gameID), F("root_path", root), F("added", added.size()), F("removed", removed.size()),
              F("changed", changed.size()), F("candidates_queued", added.size() + changed.size()),
              F("entries_seen", en->Seen), F("event_path", trigger ? trigger->Path : ""),
              F("event_op", trigger ? trigger->Op : ""), F("discover_kind", d.Kind), F("discover_path", d.Path),
              F("discover_lang", d.Matcher.Lang), F("discover_include", d.Matcher.Include),
              F("discover_exclude", d.Matcher.Exclude), F("discover_recursive", d.Recursive), F("elapsed", elapsed)});
  if (!added.empty() || !removed.empty() || !changed.empty()) persistStateLocked();
}

// ---- task start ----

void Monitoring::armMissingRootLocked(const Context& gameCtx, const std::shared_ptr<monitoredGame>& g,
                                      const std::shared_ptr<pathState>& ps) {
  if (ps->parentDirCancel) ps->parentDirCancel();
  startRootHandler(gameCtx, g, ps);
  ps->parentDirCancel = startParentDirWatcher(watcher_, gameCtx, ps->path.MonitoredLocation, ps->rootInputCh);
}

Error Monitoring::startGameTasksLocked(const Context& gameCtx, const std::shared_ptr<monitoredGame>& g) {
  const int64_t gameID = g->gameMeta.GameID;
  auto debounce = std::chrono::seconds(g->gameMeta.DebounceSeconds > 0 ? g->gameMeta.DebounceSeconds : 15);
  for (const auto& ps : g->pathStates) {
    const std::string& root = ps->path.MonitoredLocation;
    if (!ps->layoutPlan) {
      Log().Warn("monitoring: skip path with nil layoutPlan", {F("game_id", gameID), F("path", root)});
      continue;
    }
    if (ps->rootMissing) {
      armMissingRootLocked(gameCtx, g, ps);
      continue;
    }
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        ps->saves.clear();
        ps->rootMissing = true;
        armMissingRootLocked(gameCtx, g, ps);
      } else {
        Log().Warn("monitoring: skip root (path not accessible)",
                   {Err(Error::Sys("lstat", root, err)), F("game_id", gameID), F("path", root)});
      }
      continue;
    }
    if (watcher_) {
      if (Error e = watcher_->AddRoot(gameID, ps->path.ID, root, S_ISDIR(st.st_mode), false, ps->rootCh)) {
        return Errorf("monitoring: watch root %s: %w", root, e);
      }
    }
    startRootHandler(gameCtx, g, ps);
    for (const auto& [id, se] : ps->saves) startSaveDriver(gameCtx, gameID, ps, se, debounce);
  }
  return kOk;
}

void Monitoring::startMonitoringForGame(int64_t gameID) {
  std::shared_ptr<monitor::WatcherIface> w = currentWatcher();
  if (!w) {
    Log().Error("monitoring: cannot start game — watcher not initialised", {F("game_id", gameID)});
    return;
  }
  std::unique_lock lock(mu_);
  if (!monCtx_) return;
  auto it = games_.find(gameID);
  if (it == games_.end()) return;
  auto g = it->second;
  auto [gameCtx, cancel] = WithCancel(*monCtx_);
  g->cancel = cancel;
  if (Error err = startGameTasksLocked(gameCtx, g)) {
    lock.unlock();
    cancel();
    Log().Error("monitoring: starting the game's tasks failed", {Err(err), F("game_id", gameID)});
    return;
  }
  if (g->paused) {
    for (const auto& ps : g->pathStates) {
      for (const auto& [id, se] : ps->saves) {
        if (!se->inputCh.TrySend({InputKind::PauseRequested})) {
          Log().Warn("monitoring: startMonitoringForGame: inputCh full; PauseRequested dropped",
                     {F("game_id", gameID), F("save_id", id)});
        }
      }
    }
  }
}

}  // namespace vn::monitoring
