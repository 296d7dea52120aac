// The engine's tasks: save drivers, parent-folder watchers, root handlers and re-enumeration.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "monitoring/identity.h"
#include "monitoring/monitoring.h"
#include "monitoring/rootdiff.h"
#include "snapshot/payload.h"

namespace vn::monitoring {
namespace {

// lstat does not follow a final symlink, so a dangling link still counts as existing.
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
  // The task is counted in wg_ like the engine's other tasks.
  wg_.Go(std::move(name), std::move(fn));
}

// TrySend drops the event when events_ is full, so no emitter ever waits.
void Monitoring::emit(Event ev) { (void)events_.TrySend(std::move(ev)); }

// ---- save driver ----

void Monitoring::runServed(std::string name, std::function<void(std::shared_ptr<void> counted)> fn) {
  // The hold on wg_ is taken when the task is posted, so the group counts the task before the
  // executor runs it. The hold then moves into fn.
  exec_.Post(std::move(name), [fn = std::move(fn), counted = wg_.Hold()]() mutable { fn(std::move(counted)); });
}

void Monitoring::runWalk(int64_t gameID, std::string name, std::function<void()> fn) {
  // Walks are posted on walkers_ by game id, and the closure keeps its wg_ hold until it is
  // destroyed.
  walkers_.Post(gameID, std::move(name), [fn = std::move(fn), counted = wg_.Hold()] { fn(); });
}

// What a save driver's cases refer to, owned by its served Select. The count of the task goes last.
// Runs on the "monitoring" executor; its baseline check walks on the walker, and the state file is
// written on the game table's persist task: a turn waits for nothing but the table's lock.
struct Monitoring::SaveDriver {
  std::shared_ptr<void> counted;
  Context ctx;
  int64_t gameID = 0;
  std::shared_ptr<PathState> ps;
  std::shared_ptr<SaveEntry> se;
  std::chrono::nanoseconds debounce{};
  Timer timer;
  // Whether the debounce timer is armed, so that CapturePending and PendingCleared are each
  // emitted once per arming.
  bool timerRunning = false;
  bool done = false;
  // The baseline check's walk: its verdict decides the save's first input, so inputs that come
  // meanwhile wait here, in order.
  Chan<Result<snapshot::NewestMtime>> baseline{1};
  bool baselinePending = false;
  std::deque<Input> held;
};

void Monitoring::startSaveDriver(const Context& gameCtx, int64_t gameID, const std::shared_ptr<PathState>& ps,
                                 const std::shared_ptr<SaveEntry>& se, std::chrono::nanoseconds debounce) {
  // Each save gets its own cancel under the game's context, so ending se->cancel stops this driver
  // and its baseline walk only.
  auto [ctx, cancel] = WithCancel(gameCtx);
  se->cancel = cancel;
  runServed("monitoring-driver/" + se->tracked.SaveID,
            [this, ctx = ctx, gameID, ps, se, debounce](std::shared_ptr<void> counted) {
              // The timer starts stopped; only an EffectArmDebounce arms it.
              runSaveDriver(SaveDriver{std::move(counted), ctx, gameID, ps, se, debounce, clock_.NewStoppedTimer()});
            });
}

void Monitoring::runSaveDriver(SaveDriver locals) {
  Select sel;
  // The Select owns the locals, so the references that the cases capture stay valid until Serve
  // returns.
  SaveDriver& d = sel.Own(std::move(locals));
  auto handle = [this, &d](Input in) {
    executeSideEffects(d.gameID, *d.se, d.se->sm.HandleInput(in), d.timer, d.timerRunning, d.debounce);
  };
  sel.Done(d.ctx, [&d] { d.done = true; });
  sel.Recv(d.se->inputCh, [&d, handle](Input in) {
    // While the baseline walk runs, inputs queue in held in arrival order. They are replayed after
    // the walk's verdict, so the verdict's input comes first.
    if (d.baselinePending) {
      d.held.push_back(in);
      return;
    }
    handle(in);
  });
  sel.Timer(d.timer, [this, &d] {
    // timerRunning is cleared before the state machine's effects run, so an EffectArmDebounce
    // among them re-arms the timer and emits CapturePending again.
    d.timerRunning = false;
    metrics_.RecordDebounceExpiration();
    executeSideEffects(d.gameID, *d.se, d.se->sm.HandleInput({InputKind::DebounceExpired}), d.timer, d.timerRunning,
                       d.debounce);
  });
  sel.Recv(d.baseline, [this, &d, handle](Result<snapshot::NewestMtime> newest) {
    d.baselinePending = false;
    // The held inputs are not replayed either; the driver is ending.
    if (d.ctx.IsDone()) return;  // the walk was stopped, not the payload lost
    applyBaselineCheck(d, newest);
    // The flag is cleared only after the verdict's input has been handled.
    d.se->sm.ClearBaselineCheck();
    // Replay stops as soon as the context ends.
    while (!d.held.empty() && !d.ctx.IsDone()) {
      Input in = d.held.front();
      d.held.pop_front();
      handle(in);
    }
  });
  // Only a save that the state machine marks for the check walks its payload; otherwise inputs are
  // handled at once.
  if (d.se->sm.NeedsBaselineCheck()) {
    d.baselinePending = true;
    // walkControl ties the walk to the driver's context, so a cancel stops it between steps. The
    // result comes back on d.baseline, never directly into the driver's state.
    runWalk(d.gameID, "monitoring-baseline/" + d.se->tracked.SaveID,
            [out = d.baseline, path = d.se->tracked.MonitoredLocation,
             payload = PayloadSelectionFromPlan(d.ps->layoutPlan.get()), walk = walkControl(d.ctx)] {
              (void)out.TrySend(snapshot::PayloadNewestMtime(path, payload.Includes, payload.Excludes,
                                                             [&walk](const std::string& p) { return walk.Step(p); }));
            });
  }
  // Serve runs turns until done; the last callback stops the timer on the way out.
  sel.Serve(exec_, [&d] { return d.done; }, [&d] { d.timer.Stop(); });
}

void Monitoring::applyBaselineCheck(SaveDriver& d, const Result<snapshot::NewestMtime>& newest) {
  const std::string& saveID = d.se->tracked.SaveID;
  auto inject = [&](InputKind kind) {
    executeSideEffects(d.gameID, *d.se, d.se->sm.HandleInput({kind}), d.timer, d.timerRunning, d.debounce);
  };
  // A failed walk becomes RootGone. An empty payload and a found newest time both become
  // ContentChanged and differ only in the log line.
  if (!newest) {
    Log().Warn("monitoring: baseline check: payload paths failed; injecting RootGone",
               {Err(newest.error()), F("save_id", saveID), F("path", d.se->tracked.MonitoredLocation)});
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

void Monitoring::executeSideEffects(int64_t gameID, SaveEntry& se, const std::vector<SideEffect>& effects,
                                    Timer& timer, bool& timerRunning, std::chrono::nanoseconds debounce) {
  const std::string& saveID = se.tracked.SaveID;
  bool persist = false;
  for (const SideEffect& e : effects) {
    switch (e.Kind) {
      case SideEffectKind::EffectArmDebounce:
        // Reset also re-arms a running timer, so every new change pushes the deadline out by
        // debounce again.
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
          // Under the shared lock, the entry stored for saveID must still be this very object
          // (pointer equality). If the save was removed or replaced, or the game is no longer in
          // the table, no request is built.
          std::shared_lock lock(table_.mu);
          if (auto g = table_.FindGameLocked(gameID)) {
            for (const auto& ps : g->pathStates) {
              auto s = ps->saves.find(saveID);
              if (s != ps->saves.end() && s->second.get() == &se) {
                req = buildSnapshotReq(*g, *ps, se);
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
        // Never waits on snapshotReqs_. On a full channel the request is lost, and listeners see
        // PendingCleared instead.
        if (snapshotReqs_.TrySend(*req)) {
          metrics_.RecordCandidatesQueued();
          Log().Info("monitoring: driver: snapshot request sent", {F("save_id", saveID), F("game_id", gameID)});
        } else {
          Log().Warn("monitoring: driver: snapshot request channel full; dropped",
                     {F("save_id", saveID), F("game_id", gameID)});
          emit({std::string(EventPendingCleared), gameID, saveID});
        }
        // MaybeReport sees every request that was built, whether it was sent or dropped.
        problemReporter_.MaybeReport(*req);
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
  // Several EffectPersist effects in one batch lead to a single PersistSoon call.
  if (persist) {
    table_.PersistSoon([saveID, gameID](const Error& err) {
      Log().Error("monitoring: driver: persist state failed", {Err(err), F("save_id", saveID), F("game_id", gameID)});
    });
  }
}

// ---- parent-folder watcher ----

namespace {

// A missing root's watch on its nearest existing ancestor, on the file watcher's task: it moves
// down as missing folders appear, and once the root can be read it sends RootRestored and ends.
class ParentDirWatch : public std::enable_shared_from_this<ParentDirWatch> {
 public:
  ParentDirWatch(std::shared_ptr<monitor::WatcherIface> w, std::string rootPath, Chan<Input> inputCh)
      : w_(std::move(w)), rootPath_(std::move(rootPath)), inputCh_(std::move(inputCh)) {}

  // Sets up the first watch. Changed moves the watch later.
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
    // The context's hook holds only a weak pointer, and the returned cancel function holds the
    // strong one, so that function keeps the watch alive.
    std::weak_ptr<ParentDirWatch> weak = weak_from_this();
    auto reg = ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->End();
    });
    {
      std::lock_guard lock(mu_);
      // If End has already run, reg is not stored and is destroyed when this block ends.
      if (!ended_) reg_ = std::move(reg);
    }
    return [self = shared_from_this()] { self->End(); };
  }

  // Only the first call proceeds: under mu_ it takes the watch id and the registration, then
  // unwatches outside the lock. reg is destroyed on return.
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
    // A weak capture, so the callback that the watcher stores does not keep this object alive.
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
      // CheckRoot is truthy while the root cannot be read, as its use in startParentDirWatcher
      // shows.
      if (w_->CheckRoot(rootPath_)) {
        // A missing ancestor of the root came into being: watch it instead, so the root's own
        // creation inside it is seen.
        std::string nearer = NearestExistingAncestor(rootPath_);
        if (nearer != watching_) {
          // The new watch is set up before the old one is removed. If WatchFolder fails, the old
          // watch stays.
          if (auto id = w_->WatchFolder(nearer, Callback())) {
            w_->UnwatchFolder(id_);
            id_ = *id;
            watching_ = nearer;
          }
        }
        // Checked again after the move, because the root may have appeared before the new watch
        // was in place. If it is still unreadable, the next record tries again.
        if (w_->CheckRoot(rootPath_)) return;
      }
    }
    Log().Info("monitoring: parent-dir watcher: path accessible, sending RootRestored", {F("path", rootPath_)});
    // Never wait on the watcher's task. The queue holds one input per parent-folder watcher.
    if (!inputCh_.TrySend({InputKind::RootRestored})) {
      Log().Warn("monitoring: parent-dir watcher: root input queue full; RootRestored dropped", {F("path", rootPath_)});
    }
    // After End, any later record returns at the ended_ check.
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
  // For a missing /a/b/root with /a present, this is /a.
  std::string watchDir = NearestExistingAncestor(rootPath);
  if (!w) {
    Log().Error("monitoring: parent-dir watcher: failed to create change notifier",
                {Err(Error::New("monitoring: watcher not running")), F("path", rootPath)});
    // An empty CancelFunc: the caller has nothing to end.
    return {};
  }
  auto watch = std::make_shared<ParentDirWatch>(w, rootPath, inputCh);
  if (Error err = watch->Watch(watchDir)) {
    Log().Error("monitoring: parent-dir watcher: failed to watch directory", {Err(err), F("watch_dir", watchDir)});
    return {};
  }
  // Checked after the watch is in place: a root that appeared before the watch is caught here, and
  // one that appears after it is caught by Changed.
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

void Monitoring::broadcastToSaves(const PathState& ps, InputKind kind) {
  std::unique_lock lock(table_.mu);
  // Each save gets the input under the table's unique lock; TrySend silently drops it for a full
  // queue.
  for (const auto& [id, se] : ps.saves) (void)se->inputCh.TrySend({kind});
}

// The listing a re-enumeration walks, for the handler to apply on its turn.
struct Monitoring::RootListing {
  Error err;  // the enumeration failed (or was stopped): the table stays as it is
  std::vector<ListedSave> listed;
  // How many entries the enumeration saw, before continuity filtered them.
  int64_t entriesSeen = 0;
  // Entries whose continuity gave no save id; they are not listed.
  int64_t continuityEmpty = 0;
  int64_t continuityErrors = 0;
  std::set<std::string> withPayload;
};

// A walk of the root handler has ended: what it brings back as the handler's input.
struct Monitoring::RootWalkDone {
  // A default-built result is a listing.
  enum class Kind { kWatched, kListed, kRecovered } kind = Kind::kListed;
  Error err;          // kWatched: the watch failed; kRecovered: the recovery was aborted
  bool reArm = false;  // kRecovered: arm a parent-folder watcher again
  bool wasMissing = false;
  std::optional<RootListing> listing;
  // Only a rescan sets this; a recovery's listing has no trigger.
  std::optional<monitor::FSEvent> trigger;
  // When the walk was asked for, used for the elapsed-time metric and log.
  std::chrono::steady_clock::time_point started;
};

// What a root handler's cases refer to, owned by its served Select. The count of the task goes last.
// Runs on the "monitoring" executor; its walks run on the walker, one at a time, and what is asked
// meanwhile waits for the running walk's end. The state file is written on the game table's persist
// task: a turn waits for nothing but the table's lock.
struct Monitoring::RootHandler {
  std::shared_ptr<void> counted;
  Context gameCtx;
  std::shared_ptr<MonitoredGame> g;
  std::shared_ptr<PathState> ps;
  int64_t gameID = 0;
  std::chrono::nanoseconds debounce{};
  // The parent-folder watcher that handleRootGone started. A re-armed watcher goes into
  // ps->parentDirCancel instead.
  CancelFunc parentCancel;
  Timer timer;
  bool timerRunning = false;
  std::optional<monitor::FSEvent> lastTrigger;
  bool done = false;
  std::optional<bool> watchIsDir;  // the root's watch is still to be registered
  // Work asked for while a walk runs; startNextRootWalk takes it in the order watch, recover,
  // rescan.
  bool recoverWanted = false;
  bool rescanWanted = false;
  std::optional<monitor::FSEvent> rescanTrigger;
  bool walking = false;
  // One walk at a time, so there is at most one result to hold.
  Chan<RootWalkDone> walked{1};
};

void Monitoring::startRootHandler(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g,
                                  const std::shared_ptr<PathState>& ps, std::optional<bool> watchIsDir) {
  std::chrono::nanoseconds debounce = std::chrono::seconds(
      g->gameMeta.DebounceSeconds > 0 ? g->gameMeta.DebounceSeconds : 15);  // the caller holds the lock
  runServed("monitoring-roothandler", [this, gameCtx, g, ps, debounce, watchIsDir](std::shared_ptr<void> counted) {
    // gameID is taken from the path's own GameID.
    RootHandler h{std::move(counted), gameCtx, g, ps, ps->path.GameID, debounce, {}, clock_.NewStoppedTimer()};
    h.watchIsDir = watchIsDir;
    runRootEventHandler(std::move(h));
  });
}

void Monitoring::runRootEventHandler(RootHandler locals) {
  Select sel;
  RootHandler& h = sel.Own(std::move(locals));
  sel.Done(h.gameCtx, [&h] { h.done = true; });
  sel.Recv(
      h.ps->rootCh,
      [this, &h](monitor::FSEvent ev) {
        // Loss of the root and denied access go to handleRootGone; every other event restarts the
        // debounce.
        if (ev.Kind == monitor::Kind::RootGone || ev.Kind == monitor::Kind::RootPermissionDenied) {
          handleRootGone(h.gameCtx, h.g, h.ps, h.parentCancel);
          return;
        }
        metrics_.RecordFSEvent();
        // Each event pushes the rescan back by debounce, while the saves get ContentChanged at
        // once.
        h.timer.Reset(h.debounce);
        h.timerRunning = true;
        broadcastToSaves(*h.ps, InputKind::ContentChanged);
        // Only the latest event is kept, as the rescan's trigger for the log.
        h.lastTrigger = std::move(ev);
      },
      [&h] { h.done = true; });
  sel.Timer(h.timer, [this, &h] {
    h.timerRunning = false;
    metrics_.RecordDebounceExpiration();
    h.rescanWanted = true;
    h.rescanTrigger = std::move(h.lastTrigger);
    // A moved-from optional stays engaged, hence the reset.
    h.lastTrigger.reset();
    startNextRootWalk(h);
  });
  sel.Recv(
      h.ps->rootInputCh,
      [this, &h](Input in) {
        // Every input other than RootRestored is ignored here.
        if (in.Kind != InputKind::RootRestored) return;
        h.recoverWanted = true;
        startNextRootWalk(h);
      },
      [&h] { h.done = true; });
  sel.Recv(h.walked, [this, &h](RootWalkDone done) {
    h.walking = false;
    // A result that arrives after the game ended is ignored; the same context cut the walk short.
    if (h.gameCtx.IsDone()) return;  // the walk was stopped with the game's tasks
    finishRootWalk(h, done);
    // After a walk is applied, whatever was asked for meanwhile starts.
    startNextRootWalk(h);
  });
  // For a root that is present this registers its watch. For a missing root watchIsDir is empty
  // and nothing starts until RootRestored.
  startNextRootWalk(h);
  sel.Serve(exec_, [&h] { return h.done; }, [&h] {
    // On the way out, the handler ends its own parent-folder watcher and stops the timer.
    if (h.parentCancel) h.parentCancel();
    h.timer.Stop();
  });
}

bool Monitoring::deferredForRestoreLocked(PathState& ps) {
  // The caller holds the write lock.
  if (ps.restoring == 0) return false;
  ps.changeAfterRestore = true;
  Log().Info("monitoring: root handler: re-enumeration deferred while a restore runs",
             {F("game_id", ps.path.GameID), F("root_path", ps.path.MonitoredLocation)});
  return true;
}

void Monitoring::startNextRootWalk(RootHandler& h) {
  // At most one walk runs. A walk asked for while one runs waits in the flags until the result
  // arrives.
  if (h.walking || h.done || h.gameCtx.IsDone()) return;
  const int64_t gameID = h.gameID;
  const std::string root = h.ps->path.MonitoredLocation;
  const std::string rootID = h.ps->path.ID;
  const auto started = std::chrono::steady_clock::now();
  auto w = currentWatcher();
  auto walk = walkControl(h.gameCtx);
  // The save paths are copied under the shared lock when each walk's closure is built, so the walk
  // reads nothing from the table.
  auto savePaths = [&] {
    std::map<std::string, std::string> paths;
    std::shared_lock lock(table_.mu);
    for (const auto& [id, se] : h.ps->saves) paths[id] = se->tracked.MonitoredLocation;
    return paths;
  };

  if (h.watchIsDir) {
    const bool isDir = *h.watchIsDir;
    h.watchIsDir.reset();
    h.walking = true;
    runWalk(gameID, "monitoring-watch/" + path::Base(root), [w, gameID, rootID, root, isDir, rootCh = h.ps->rootCh, walk,
                                                     out = h.walked, started] {
      RootWalkDone done{RootWalkDone::Kind::kWatched};
      done.started = started;
      if (w) done.err = w->AddRoot(gameID, rootID, root, isDir, false, rootCh, walk);
      (void)out.TrySend(std::move(done));
    });
    return;
  }

  if (h.recoverWanted) {
    h.recoverWanted = false;
    // Both the handler's own watcher and the table's watcher are ended before the root is watched
    // again.
    if (h.parentCancel) h.parentCancel();
    h.parentCancel = {};
    bool wasMissing;
    CancelFunc own;
    {
      std::unique_lock lock(table_.mu);
      wasMissing = h.ps->rootMissing;
      own = std::move(h.ps->parentDirCancel);
      h.ps->parentDirCancel = {};
    }
    // Called after the table's lock is released.
    if (own) own();
    h.walking = true;
    runWalk(gameID, "monitoring-recover/" + path::Base(root),
            [this, w, gameID, rootID, root, ps = h.ps, walk, out = h.walked, started, wasMissing,
             paths = savePaths()] {
              RootWalkDone done{RootWalkDone::Kind::kRecovered};
              done.started = started;
              done.wasMissing = wasMissing;
              struct stat st;
              bool isDir = false;
              // A fresh lstat on the walker: RootRestored only says that the root could be read at
              // some moment.
              if (::lstat(root.c_str(), &st) != 0) {
                done.err = Errorf("re-Lstat after RootRestored: %w", Error::Sys("lstat", root, errno));
              } else {
                isDir = S_ISDIR(st.st_mode);
                const std::string& kind = ps->layoutPlan ? ps->layoutPlan->Discovery.Kind : std::string();
                // A discovery of kind files or dirs needs a directory root; any other kind, or no
                // plan, accepts a file.
                if ((kind == "files" || kind == "dirs") && !isDir) {
                  done.err = Errorf("discover=%s requires a directory but root is not", kind);
                } else if (w) {
                  if (Error e = w->AddRoot(gameID, rootID, root, isDir, false, ps->rootCh, walk)) {
                    done.err = Errorf("AddRoot: %w", e);
                  }
                }
              }
              // A watcher is re-armed only when the root was missing before and is gone again
              // (ENOENT). With any other error, no parent-folder watcher is armed again.
              done.reArm = wasMissing && Is(done.err, ENOENT);
              // The root is listed only when every step before succeeded.
              if (!done.err) done.listing = listRoot(walk, *ps, paths);
              (void)out.TrySend(std::move(done));
            });
    return;
  }

  if (h.rescanWanted) {
    h.rescanWanted = false;
    bool deferred;
    {
      std::unique_lock lock(table_.mu);
      // The restore check runs under the unique lock because deferredForRestoreLocked writes
      // changeAfterRestore.
      deferred = deferredForRestoreLocked(*h.ps);
    }
    if (deferred) {
      // Even when deferred, the saves get DebounceExpired, and the trigger is dropped.
      broadcastToSaves(*h.ps, InputKind::DebounceExpired);
      h.rescanTrigger.reset();
      return;
    }
    h.walking = true;
    runWalk(gameID, "monitoring-rescan/" + path::Base(root),
            [this, ps = h.ps, walk, out = h.walked, started, trigger = std::move(h.rescanTrigger),
             paths = savePaths()] {
              RootWalkDone done{RootWalkDone::Kind::kListed};
              done.started = started;
              done.trigger = trigger;
              done.listing = listRoot(walk, *ps, paths);
              (void)out.TrySend(std::move(done));
            });
    // Cleared here as well, since the moved-from optional stays engaged.
    h.rescanTrigger.reset();
  }
}

void Monitoring::finishRootWalk(RootHandler& h, RootWalkDone& done) {
  const int64_t gameID = h.gameID;
  const std::string& root = h.ps->path.MonitoredLocation;
  switch (done.kind) {
    case RootWalkDone::Kind::kWatched:
      if (done.err) {
        // The root gets no watch and its saves no driver until the game's tasks start again.
        Log().Error("monitoring: starting the game's tasks failed",
                    {Err(Errorf("monitoring: watch root %s: %w", root, done.err)), F("game_id", gameID)});
        // Ends the handler; the Serve exit callback then stops its timer.
        h.done = true;
        return;
      }
      // The drivers start only once the root's watch is registered.
      startSaveDriversOf(h);
      return;
    case RootWalkDone::Kind::kListed:
      applyRootListing(h, *done.listing, done.trigger ? &*done.trigger : nullptr, done.started);
      // After each rescan, every save gets DebounceExpired, whether or not the listing was
      // applied.
      broadcastToSaves(*h.ps, InputKind::DebounceExpired);
      return;
    case RootWalkDone::Kind::kRecovered: {
      if (done.err) {
        Log().Warn("monitoring: root handler: RootRestored recovery aborted; keeping rootMissing",
                   {Err(done.err), F("game_id", gameID), F("path", root), F("re_arm", done.reArm)});
        if (done.reArm) {
          // The re-armed watcher's cancel goes into the table's parentDirCancel, not into
          // h.parentCancel.
          CancelFunc c = startParentDirWatcher(currentWatcher(), h.gameCtx, root, h.ps->rootInputCh);
          std::unique_lock lock(table_.mu);
          h.ps->parentDirCancel = std::move(c);
        }
        return;
      }
      applyRootListing(h, *done.listing, nullptr, done.started);
      {
        std::unique_lock lock(table_.mu);
        // rootMissing is cleared and every save gets RootRestored under one hold of the lock.
        h.ps->rootMissing = false;
        for (const auto& [id, se] : h.ps->saves) {
          if (!se->inputCh.TrySend({InputKind::RootRestored})) {
            Log().Warn("monitoring: inputCh full; RootRestored dropped", {F("game_id", gameID), F("save_id", id)});
          }
        }
      }
      // Only a root that was missing before emits the game update.
      if (done.wasMissing) emit({std::string(EventMonitoredGameUpdated), gameID, ""});
      return;
    }
  }
}

void Monitoring::startSaveDriversOf(RootHandler& h) {
  std::unique_lock lock(table_.mu);
  // Checked under the lock, so a game stopped meanwhile gets no drivers.
  if (h.gameCtx.IsDone()) return;
  // Under the lock: StopGame reads the saves' cancel functions under it.
  for (const auto& [id, se] : h.ps->saves) startSaveDriver(h.gameCtx, h.gameID, h.ps, se, h.debounce);
}

void Monitoring::handleRootGone(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g,
                                const std::shared_ptr<PathState>& ps, CancelFunc& parentCancel) {
  const int64_t gameID = ps->path.GameID;
  {
    std::unique_lock lock(table_.mu);
    // Every save gets RootGone under the lock; a full queue drops it with a warning.
    for (const auto& [id, se] : ps->saves) {
      if (!se->inputCh.TrySend({InputKind::RootGone})) {
        Log().Warn("monitoring: inputCh full; RootGone dropped", {F("game_id", gameID), F("save_id", id)});
      }
    }
  }
  emit({std::string(EventMonitoredGameUpdated), gameID, ""});
  // Persists with no error callback.
  table_.PersistSoon();
  // The folder is gone with its watches, and the parent's watch below takes over either way.
  if (auto w = currentWatcher()) IgnoreError(w->RemoveRoot(gameID, ps->path.ID));
  if (parentCancel) parentCancel();
  // Replaces any earlier watcher of the handler. If the root is already readable, it sends
  // RootRestored at once and returns an empty function.
  parentCancel = startParentDirWatcher(currentWatcher(), gameCtx, ps->path.MonitoredLocation, ps->rootInputCh);
}

Monitoring::RootListing Monitoring::listRoot(const monitor::WalkControl& walk, const PathState& ps,
                                             const std::map<std::string, std::string>& savePaths) {
  RootListing l;
  const layoutcompile::Plan* plan = ps.layoutPlan.get();
  auto en = EnumerateEntries(ps.path.MonitoredLocation, plan, walk);
  if (!en) {
    l.err = en.error();
    return l;
  }
  l.entriesSeen = en->Seen;
  std::map<std::string, int> counts;
  for (auto& e : en->Entries) {
    Continuity c = EvalContinuity(plan, e.Context);
    // Entries whose continuity gives no id are skipped and counted. An entry whose extractor
    // errored still gets an id and is counted as an error.
    if (!c.Ok) {
      l.continuityEmpty++;
      continue;
    }
    if (c.Errored) l.continuityErrors++;
    // The counts tell which saves are listed exactly once.
    counts[c.SaveID]++;
    l.listed.push_back({c.SaveID, std::move(e)});
  }
  // Which kept saves changed: their payload holds a regular file.
  snapshot::PayloadSelection sel = PayloadSelectionFromPlan(plan);
  for (const auto& [id, savePath] : savePaths) {
    auto n = counts.find(id);
    // Only saves listed exactly once are checked, the same rule ComputeRootDiff uses for Changed.
    if (n == counts.end() || n->second != 1) continue;
    auto newest = snapshot::PayloadNewestMtime(savePath, sel.Includes, sel.Excludes,
                                               [&walk](const std::string& p) { return walk.Step(p); });
    if (!newest) {
      // A walk stopped by its context fails the whole listing, so the table stays as it is. Any
      // other payload error skips only that save.
      if (walk.ctx.IsDone()) {
        l.err = walk.ctx.Err();
        return l;
      }
      Log().Debug("monitoring: payload paths for changed check failed, skip", {Err(newest.error()), F("save_id", id)});
      continue;
    }
    if (newest->Found) l.withPayload.insert(id);
  }
  return l;
}

void Monitoring::applyRootListing(RootHandler& h, const RootListing& l, const monitor::FSEvent* trigger,
                                  std::chrono::steady_clock::time_point started) {
  const int64_t gameID = h.gameID;
  const std::string& root = h.ps->path.MonitoredLocation;
  if (l.err) {
    Log().Warn("monitoring: root handler: re-enumerate failed", {Err(l.err), F("root", root)});
    return;
  }
  const layoutcompile::Plan* plan = h.ps->layoutPlan.get();
  RootDiff diff;
  std::vector<std::shared_ptr<SaveEntry>> removed, added, changed;
  int64_t nameFallbacks = 0;
  bool paused;
  {
    std::unique_lock lock(table_.mu);
    // A restore that began while the walk ran still defers the result.
    if (deferredForRestoreLocked(*h.ps)) return;
    if (plan == nullptr) {
      Log().Warn("monitoring: reEnumerateAndDiff: nil layoutPlan; ps.saves untouched",
                 {F("game_id", gameID), F("root_path", root)});
      return;
    }
    std::set<std::string> current;
    for (const auto& [id, se] : h.ps->saves) current.insert(id);
    diff = ComputeRootDiff(l.listed, current, l.withPayload);
    for (const auto& id : diff.Removed) {
      // Removed entries leave the map under the lock and are cancelled after it is released.
      removed.push_back(h.ps->saves[id]);
      h.ps->saves.erase(id);
    }
    for (const auto& c : diff.Added) {
      auto se = std::make_shared<SaveEntry>();
      se->tracked.ID = NewULID();
      se->tracked.GameID = gameID;
      // The save's path is derived from the root, the plan and the listed entry.
      se->tracked.MonitoredLocation = SavePathOf(root, *plan, c.Entry);
      se->tracked.SaveID = c.SaveID;
      se->tracked.RootHealth = "ok";
      DisplayName dn = EvalDisplayName(plan, c.Entry.Context, c.SaveID);
      se->displayName = dn.Name;
      se->nameExtractionFailed = dn.Failed;
      if (dn.Failed) nameFallbacks++;
      h.ps->saves[c.SaveID] = se;
      // Under the lock: StopGame reads the save's cancel function under it.
      startSaveDriver(h.gameCtx, gameID, h.ps, se, h.debounce);
      added.push_back(se);
    }
    // Changed saves are collected under the lock and signalled after it is released.
    for (const auto& id : diff.Changed) changed.push_back(h.ps->saves[id]);
    // paused is read under the lock so that the added saves below match it.
    paused = h.g->paused;
  }
  for (const auto& se : removed) {
    // Cancelled outside the lock.
    if (se->cancel) se->cancel();
    emit({std::string(EventSaveRemoved), gameID, se->tracked.SaveID});
  }
  for (const auto& se : added) {
    // The driver of an added save was already started under the lock. If the game is paused, the
    // save gets PauseRequested.
    if (paused && !se->inputCh.TrySend({InputKind::PauseRequested})) {
      Log().Warn("monitoring: reEnumerateAndDiff: inputCh full; PauseRequested dropped",
                 {F("game_id", gameID), F("save_id", se->tracked.SaveID)});
    }
    emit({std::string(EventSaveUpdated), gameID, se->tracked.SaveID});
  }
  // Each count is logged only when it is above zero.
  auto counter = [&](const char* msg, const char* field, int64_t n) {
    if (n > 0) Log().Warn(msg, {F("game_id", gameID), F("root_path", root), F(field, n)});
  };
  counter("monitoring: name rule produced no name; falling back to save_id", "name_fallbacks", nameFallbacks);
  counter("monitoring: continuity extractor failed; falling back to entry SaveID", "continuity_extractor_errors",
          l.continuityErrors);
  counter("monitoring: continuity returned empty; entries skipped", "continuity_empty", l.continuityEmpty);
  counter("monitoring: continuity ID collisions; conflicting entries skipped", "continuity_collisions",
          diff.Collisions);
  for (const auto& se : changed) {
    // A changed save gets DebounceExpired directly and is counted as a debounce expiration, like a
    // timer firing.
    if (se->inputCh.TrySend({InputKind::DebounceExpired})) {
      metrics_.RecordDebounceExpiration();
    } else {
      Log().Warn("monitoring: inputCh full; DebounceExpired for changed entry dropped",
                 {F("save_id", se->tracked.SaveID), F("game_id", gameID)});
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  metrics_.RecordReenumeration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // plan is not null here, because a null plan returned earlier.
  const auto& d = plan->Discovery;
  Log().Info("monitoring: root handler: re-enumeration complete",
             {F("game_id", gameID), F("root_path", root), F("added", diff.Added.size()),
              F("removed", diff.Removed.size()), F("changed", diff.Changed.size()),
              F("candidates_queued", diff.Added.size() + diff.Changed.size()), F("entries_seen", l.entriesSeen),
              F("event_path", trigger ? trigger->Path : ""), F("event_op", trigger ? trigger->Op : ""),
              F("discover_kind", d.Kind), F("discover_path", d.Path), F("discover_lang", d.Matcher.Lang),
              F("discover_include", d.Matcher.Include), F("discover_exclude", d.Matcher.Exclude),
              F("discover_recursive", d.Recursive), F("elapsed", elapsed)});
  // The state file is written only when the table changed.
  if (!diff.Added.empty() || !diff.Removed.empty() || !diff.Changed.empty()) table_.PersistSoon();
}

// ---- task start ----

void Monitoring::armMissingRootLocked(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g,
                                      const std::shared_ptr<PathState>& ps) {
  // Ends any earlier parent watcher, then starts the handler with no watch to register, then a
  // parent watcher whose RootRestored reaches the handler through rootInputCh.
  if (ps->parentDirCancel) ps->parentDirCancel();
  startRootHandler(gameCtx, g, ps, std::nullopt);
  ps->parentDirCancel = startParentDirWatcher(watcher_, gameCtx, ps->path.MonitoredLocation, ps->rootInputCh);
}

// Takes no walk: a root that is there gets its handler, which registers the root's watch on the
// walker and then starts the drivers of its saves.
Error Monitoring::startGameTasksLocked(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g) {
  const int64_t gameID = g->gameMeta.GameID;
  for (const auto& ps : g->pathStates) {
    const std::string& root = ps->path.MonitoredLocation;
    // A path without a plan gets no handler and no watcher.
    if (!ps->layoutPlan) {
      Log().Warn("monitoring: skip path with nil layoutPlan", {F("game_id", gameID), F("path", root)});
      continue;
    }
    // A root already known to be missing is watched from its ancestor, without an lstat.
    if (ps->rootMissing) {
      armMissingRootLocked(gameCtx, g, ps);
      continue;
    }
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      int err = errno;
      // A root that has vanished loses its saves from the table and is treated as missing.
      if (err == ENOENT) {
        ps->saves.clear();
        ps->rootMissing = true;
        armMissingRootLocked(gameCtx, g, ps);
      } else {
        // Any other lstat error skips the root without a handler.
        Log().Warn("monitoring: skip root (path not accessible)",
                   {Err(Error::Sys("lstat", root, err)), F("game_id", gameID), F("path", root)});
      }
      continue;
    }
    // The handler's first walk registers the watch as a directory or a file, going by this lstat.
    startRootHandler(gameCtx, g, ps, S_ISDIR(st.st_mode));
  }
  return kOk;
}

void Monitoring::startMonitoringForGame(int64_t gameID) {
  // The watcher is checked before the table's lock is taken.
  std::shared_ptr<monitor::WatcherIface> w = currentWatcher();
  if (!w) {
    Log().Error("monitoring: cannot start game — watcher not initialised", {F("game_id", gameID)});
    return;
  }
  std::unique_lock lock(table_.mu);
  // With no monitoring context, no game starts.
  if (!monCtx_) return;
  auto g = table_.FindGameLocked(gameID);
  if (!g) return;
  // g->cancel is set before any task starts, so cancelling it ends every task started below.
  auto [gameCtx, cancel] = WithCancel(*monCtx_);
  g->cancel = cancel;
  if (Error err = startGameTasksLocked(gameCtx, g)) {
    // The lock is released before cancel is called.
    lock.unlock();
    cancel();
    Log().Error("monitoring: starting the game's tasks failed", {Err(err), F("game_id", gameID)});
    return;
  }
  if (g->paused) {
    // The drivers of roots still registering their watch are not running yet, so the input waits
    // in their inputCh.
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
