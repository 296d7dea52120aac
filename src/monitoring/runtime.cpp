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

void Monitoring::startSaveDriver(const Context& gameCtx, int64_t gameID, const std::shared_ptr<pathState>& ps,
                                 const std::shared_ptr<saveEntry>& se, std::chrono::nanoseconds debounce) {
  auto [ctx, cancel] = WithCancel(gameCtx);
  se->cancel = cancel;
  runSafe("monitoring-driver/" + se->tracked.SaveID,
          [this, ctx = ctx, gameID, ps, se, debounce] { runSaveDriver(ctx, gameID, ps, se, debounce); });
}

void Monitoring::runSaveDriver(Context ctx, int64_t gameID, std::shared_ptr<pathState> ps,
                               std::shared_ptr<saveEntry> se, std::chrono::nanoseconds debounce) {
  Timer timer = clock_.NewStoppedTimer();
  bool timerRunning = false;
  if (se->sm.NeedsBaselineCheck()) {
    runBaselineCheck(gameID, *ps, *se, timer, timerRunning, debounce);
    se->sm.ClearBaselineCheck();
  }
  bool done = false;
  Select sel;
  sel.Done(ctx, [&] { done = true; });
  sel.Recv(se->inputCh, [&](Input in) {
    executeSideEffects(gameID, *se, se->sm.HandleInput(in), timer, timerRunning, debounce);
  });
  sel.Timer(timer, [&] {
    timerRunning = false;
    metrics_.RecordDebounceExpiration();
    executeSideEffects(gameID, *se, se->sm.HandleInput({InputKind::DebounceExpired}), timer, timerRunning, debounce);
  });
  while (!done) sel.Wait();
  timer.Stop();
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

CancelFunc Monitoring::startParentDirWatcher(const Context& ctx, const std::string& rootPath,
                                             const Chan<Input>& inputCh) {
  std::string watchDir = NearestExistingAncestor(rootPath);
  auto n = monitor::Notifier::Create();
  if (!n) {
    Log().Error("monitoring: parent-dir watcher: failed to create change notifier", {Err(n.error()), F("path", rootPath)});
    return {};
  }
  std::shared_ptr<monitor::Notifier> notifier = std::move(*n);
  if (Error err = notifier->Add(watchDir)) {
    Log().Error("monitoring: parent-dir watcher: failed to watch directory", {Err(err), F("watch_dir", watchDir)});
    return {};
  }
  if (Exists(rootPath)) {
    Log().Info("monitoring: parent-dir watcher: path already accessible; sending RootRestored inline",
               {F("path", rootPath)});
    // Never wait here: the caller may hold the engine's lock, and the root's handler reads this
    // queue. It holds one input per parent-folder watcher, so it has room.
    if (!inputCh.TrySend({InputKind::RootRestored})) {
      Log().Warn("monitoring: parent-dir watcher: root input queue full; RootRestored dropped", {F("path", rootPath)});
    }
    return {};
  }
  auto [child, cancel] = WithCancel(ctx);
  Log().Info("monitoring: parent-dir watcher: started", {F("monitored_path", rootPath), F("watch_dir", watchDir)});
  runSafe("monitoring-parentdirwatcher/" + path::Base(rootPath), [child = child, rootPath, notifier, inputCh,
                                                                   watchDir]() mutable {
    std::string watching = watchDir;
    for (;;) {
      auto batch = notifier->Next(child);
      if (!batch) break;
      // Whatever the record names, what matters is whether the root exists now: a root made
      // together with its missing parents, or moved in while the watch moved down, names no entry
      // of the watched folder.
      (void)batch;
      if (!Exists(rootPath)) {
        // A missing ancestor of the root came into being: watch it instead, so the root's own
        // creation inside it is seen.
        std::string nearer = NearestExistingAncestor(rootPath);
        if (nearer != watching && !notifier->Add(nearer)) {
          notifier->Remove(watching);
          watching = nearer;
        }
        if (!Exists(rootPath)) continue;
      }
      Log().Info("monitoring: parent-dir watcher: path accessible, sending RootRestored", {F("path", rootPath)});
      (void)inputCh.Send(child, {InputKind::RootRestored});
      break;
    }
    notifier->Close();
  });
  return cancel;
}

// ---- root handler ----

void Monitoring::broadcastToSaves(const pathState& ps, InputKind kind) {
  std::unique_lock lock(mu_);
  for (const auto& [id, se] : ps.saves) (void)se->inputCh.TrySend({kind});
}

void Monitoring::runRootEventHandler(Context gameCtx, std::shared_ptr<monitoredGame> g, std::shared_ptr<pathState> ps) {
  const int64_t gameID = ps->path.GameID;
  const auto debounce = debounceDuration(gameID);
  CancelFunc parentCancel;
  Timer timer = clock_.NewStoppedTimer();
  bool timerRunning = false;
  std::optional<monitor::FSEvent> lastTrigger;
  bool done = false;

  Select sel;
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
  while (!done) sel.Wait();
  if (parentCancel) parentCancel();
  timer.Stop();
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
  parentCancel = startParentDirWatcher(gameCtx, ps->path.MonitoredLocation, ps->rootInputCh);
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
      CancelFunc c = startParentDirWatcher(gameCtx, root, ps->rootInputCh);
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
  runSafe("monitoring-roothandler", [this, gameCtx, g, ps] { runRootEventHandler(gameCtx, g, ps); });
  ps->parentDirCancel = startParentDirWatcher(gameCtx, ps->path.MonitoredLocation, ps->rootInputCh);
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
    runSafe("monitoring-roothandler", [this, gameCtx, g, ps] { runRootEventHandler(gameCtx, g, ps); });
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
