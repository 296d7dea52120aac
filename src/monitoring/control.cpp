// The engine's views and steering: snapshot requests, game views, pause/resume/stop, restore
// coordination and last-check bumps.
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "monitoring/monitoring.h"

namespace vn::monitoring {

const Error ErrNotFound = Error::New("monitoring: game or save not found");
const Error ErrLayoutCacheMiss = Error::New("monitoring: layout body not in cache");

// The refresher and retry loop reach back into the engine through callbacks that capture this. A
// missing history cache, clock or metrics sink falls back to a new cache, the real clock and the
// global metrics, and the refresh queue defaults to a capacity of 16.
Monitoring::Monitoring(Deps deps)
    : st_(std::move(deps.st)),
      client_(std::move(deps.client)),
      cache_(deps.cache ? std::move(deps.cache) : std::make_shared<HistoryCache>()),
      uploads_(deps.uploads),
      snapshotReqs_(std::move(deps.snapshotReqs)),
      events_(std::move(deps.events)),
      watcherFactory_(std::move(deps.watcherFactory)),
      clock_(deps.clock ? *deps.clock : RealClock()),
      metrics_(deps.metrics ? *deps.metrics : observability::globalClientMetrics()),
      walkHook_(std::move(deps.walkHook)),
      refresher_({.cache = cache_,
                  .client = client_,
                  .clock = &clock_,
                  .queue = deps.refreshReqs ? std::move(*deps.refreshReqs) : Chan<RefreshReq>(16),
                  .if_monitored = [this](int64_t gameID, const std::function<void()>& then) {
                    // Without a callback this is a plain membership test. With one, the callback
                    // runs under the table's exclusive lock and only while the game is present, so
                    // the game cannot be removed while it runs.
                    if (!then) return table_.Contains(gameID);
                    std::unique_lock lock(table_.mu);
                    if (!table_.ContainsLocked(gameID)) return false;
                    then();
                    return true;
                  },
                  .read_started = [this] { return storedMark(); },
                  .read_done =
                      [this](int64_t gameID, const std::vector<HistoryEntryPtr>& entries, uint64_t mark) {
                        forgetUnheldLocked(gameID, entries, mark);
                      },
                  .emit = [this](Event ev) { emit(std::move(ev)); },
                  .refresh_catalog =
                      [this](const Context& ctx, int64_t gameID, const std::string& trigger) {
                        (void)refreshCatalogOne(ctx, gameID, trigger);
                        // The caches are saved whether or not the refresh succeeded, since its
                        // error is dropped.
                        saveLayoutAndLocationCaches();
                      }}),
      problemReporter_(client_),
      table_(st_),
      retry_(clock_, deps.reprimeRetryFirst, deps.reprimeRetryMax,
             {.retry_skipped = [this](const Context& ctx, bool* answered) { (void)retrySkippedGames(ctx, answered); },
              .run_catalog_batch = [this](const std::string& trigger) { enqueueCatalogBatch(trigger); },
              .games_left = [this] { return table_.SkippedCount(); },
              .start = [this](std::string name, std::function<void(const Context&)> fn) {
                // Without a monitoring context nothing is started, and false is returned;
                // otherwise fn is handed to runSafe with a copy of that context.
                auto ctx = monitoringContext();
                if (!ctx) return false;
                runSafe(std::move(name), [fn = std::move(fn), ctx = *ctx] { fn(ctx); });
                return true;
              }}),
      startReadBudget_(deps.startReadBudget) {}

Monitoring::~Monitoring() { Stop(); }

std::shared_ptr<monitor::WatcherIface> Monitoring::currentWatcher() {
  std::shared_lock lock(table_.mu);
  return watcher_;
}

// Makes a cancelable child of ctx for the engine's work. A failing watcher factory cancels that
// child and returns before any field is set; with no factory the engine runs with a null watcher.
Error Monitoring::startRuntime(const Context& ctx) {
  auto [monCtx, cancel] = WithCancel(ctx);
  std::shared_ptr<monitor::WatcherIface> w;
  if (watcherFactory_) {
    auto made = watcherFactory_(monCtx);
    if (!made) {
      cancel();
      return Errorf("monitoring: create watcher: %w", made.error());
    }
    w = *made;
  }
  std::unique_lock lock(table_.mu);
  monCtx_ = monCtx;
  monCancel_ = cancel;
  watcher_ = w;
  return kOk;
}

// The order matters: cancel the engine's context, wait for its tasks, end the upload session,
// flush what they asked to write, and only then close the watcher. Stop also runs from the
// destructor; a call that finds no cancel func, because the engine never started or already
// stopped, returns before closing or logging.
void Monitoring::Stop() {
  size_t games;
  CancelFunc cancel;
  {
    std::shared_lock lock(table_.mu);
    games = table_.GamesLocked().size();
    cancel = monCancel_;
  }
  if (cancel) cancel();
  wg_.Wait();
  // What this session stored is not known to the next (another account may sign in), and an upload
  // still under way marks nothing stored for it.
  if (uploads_) uploads_->EndSession();
  table_.Flush();  // what the ended drivers and handlers asked to be written
  std::shared_ptr<monitor::WatcherIface> w;
  {
    std::unique_lock lock(table_.mu);
    w = std::move(watcher_);
    watcher_ = nullptr;
    if (!monCancel_) return;
    monCancel_ = {};
  }
  if (w) IgnoreError(w->Close());  // the watcher is gone either way; nothing is left to undo
  Log().Info("monitoring: stopped", {F("game_count", games)});
}

void Monitoring::insertGame(std::shared_ptr<MonitoredGame> game) {
  std::unique_lock lock(table_.mu);
  const int64_t gameID = game->gameMeta.GameID;
  table_.PutGameLocked(gameID, std::move(game));
}

// An unknown game, or a DebounceSeconds of zero or less, gets the 15-second default.
std::chrono::nanoseconds Monitoring::debounceDuration(int64_t gameID) {
  std::shared_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (g && g->gameMeta.DebounceSeconds > 0) {
    return std::chrono::seconds(g->gameMeta.DebounceSeconds);
  }
  return std::chrono::seconds(15);
}

// Path states are searched in order, and the first one holding the save ID is returned.
std::shared_ptr<PathState> Monitoring::findPathState(int64_t gameID, const std::string& saveID) {
  std::shared_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g) return nullptr;
  for (const auto& ps : g->pathStates) {
    if (ps->saves.contains(saveID)) return ps;
  }
  return nullptr;
}

std::shared_ptr<SaveEntry> Monitoring::findSave(int64_t gameID, const std::string& saveID) {
  auto ps = findPathState(gameID, saveID);
  if (!ps) return nullptr;
  // The shared lock is taken again after findPathState released it, so the save may be gone by
  // now, and null is returned then.
  std::shared_lock lock(table_.mu);
  auto it = ps->saves.find(saveID);
  return it == ps->saves.end() ? nullptr : it->second;
}

// Copies the plan's include and exclude clauses field by field; a null plan gives an empty
// selection.
snapshot::PayloadSelection PayloadSelectionFromPlan(const layoutcompile::Plan* plan) {
  snapshot::PayloadSelection sel;
  if (plan == nullptr) return sel;
  auto copy = [](const std::vector<layoutcompile::ClausePlan>& from, std::vector<snapshot::PayloadClause>& to) {
    for (const auto& c : from) {
      to.push_back({c.Kind, c.Name, {c.Matcher.Lang, c.Matcher.Include, c.Matcher.Exclude}, c.Recursive, c.Optional,
                    c.Platform});
    }
  };
  copy(plan->Payload.Includes, sel.Includes);
  copy(plan->Payload.Excludes, sel.Excludes);
  return sel;
}

// Builds an automatic-trigger request from the save's tracked state. The last snapshot ID is sent
// only when one is recorded, and the layout fields only when the game has a layout kind. The body
// is attached only if the layout cache holds it, so a cache miss still yields a request.
std::optional<snapshot::SnapshotRequest> Monitoring::buildSnapshotReq(const MonitoredGame& g, const PathState& ps,
                                                                      const SaveEntry& se) {
  snapshot::SnapshotRequest r;
  r.SaveID = se.tracked.SaveID;
  r.GameID = g.gameMeta.GameID;
  r.GameName = g.gameMeta.GameName;
  r.MonitoredLocation = se.tracked.MonitoredLocation;
  r.SaveName = se.displayName;
  r.NameExtractionFailed = se.nameExtractionFailed;
  r.PayloadSelection = PayloadSelectionFromPlan(ps.layoutPlan.get());
  r.Trigger = snapshot::TriggerAuto;
  if (!se.lastSnapshotID.empty()) r.CompletedSnapshotIDs = {se.lastSnapshotID};
  r.LastSnapshotPayloadMaxMtime = se.lastCheckTime;
  const store::LayoutRef& ref = g.gameMeta.LayoutRef;
  if (!ref.Kind.empty()) {
    r.LayoutID = ref.ID;
    r.LayoutVersion = ref.Version;
    r.LayoutSource = ref.Kind;
    if (st_ && st_->LayoutCache()) {
      if (auto body = st_->LayoutCache()->Get(ref)) r.SaveLayoutBody = *body;
    }
  }
  return r;
}

// Reports missing when any save's state machine is in StateRootMissing or any path state is
// flagged rootMissing, else ok. Saves are merged by ID first, with a later path state overriding
// an earlier one that has the same ID.
std::string Monitoring::deriveRootHealth(const MonitoredGame& g) {
  std::map<std::string, std::shared_ptr<SaveEntry>> saves;
  for (const auto& ps : g.pathStates) {
    for (const auto& [id, se] : ps->saves) saves[id] = se;
  }
  for (const auto& [id, se] : saves) {
    if (se->sm.State() == SaveState::StateRootMissing) return "missing";
  }
  for (const auto& ps : g.pathStates) {
    if (ps->rootMissing) return "missing";
  }
  return "ok";
}

// Saves are listed path state by path state, each in its saves map's own order.
MonitoredGameView Monitoring::buildGameView(const MonitoredGame& g) {
  MonitoredGameView v;
  for (const auto& ps : g.pathStates) {
    for (const auto& [id, se] : ps->saves) {
      v.Saves.push_back({id, se->displayName, se->nameExtractionFailed, se->tracked.MonitoredLocation, se->sm.State()});
    }
  }
  v.RootHealth = deriveRootHealth(g);
  v.GameID = g.gameMeta.GameID;
  v.GameName = g.gameMeta.GameName;
  v.MonitoredPath = g.gameMeta.MonitoredPath;
  v.Paused = g.paused;
  v.LayoutSource = g.gameMeta.LayoutRef.Kind;
  return v;
}

std::optional<MonitoredGameView> Monitoring::GameView(int64_t gameID) {
  std::shared_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g) return std::nullopt;
  return buildGameView(*g);
}

// Both counts come from one shared-lock pass, so they describe the same moment; the gauges are set
// after the lock is released.
void Monitoring::reportWatchGauges() {
  int64_t games, roots = 0;
  {
    std::shared_lock lock(table_.mu);
    games = static_cast<int64_t>(table_.GamesLocked().size());
    for (const auto& [id, g] : table_.GamesLocked()) roots += static_cast<int64_t>(g->pathStates.size());
  }
  metrics_.SetWatchedGames(games);
  metrics_.SetWatchedRoots(roots);
}

// ---- steering ----

namespace {

// Hands `kind` to every save of the game; a full input channel drops it with `dropped` logged.
// Returns how many saves the game has.
size_t TellSaves(const MonitoredGame& g, int64_t gameID, InputKind kind, std::string_view dropped) {
  size_t saves = 0;
  for (const auto& ps : g.pathStates) {
    for (const auto& [id, se] : ps->saves) {
      saves++;
      if (!se->inputCh.TrySend({kind})) Log().Warn(dropped, {F("game_id", gameID), F("save_id", id)});
    }
  }
  return saves;
}

}  // namespace

// Pausing a paused game returns ok without telling its saves again. The flag and the pause inputs
// are set under the exclusive lock, and the log runs after it.
Error Monitoring::PauseGame(int64_t gameID) {
  size_t saves = 0;
  {
    std::unique_lock lock(table_.mu);
    auto found = table_.FindGameLocked(gameID);
    if (!found) return ErrNotFound;
    auto& g = *found;
    if (g.paused) return kOk;
    g.paused = true;
    saves = TellSaves(g, gameID, InputKind::PauseRequested, "monitoring: inputCh full; PauseRequested dropped");
  }
  Log().Info("monitoring: game paused", {F("game_id", gameID), F("save_count", saves)});
  return kOk;
}

// Resuming needs at least one path state that is flagged rootMissing or whose root still answers
// lstat; otherwise an error is returned and the game stays paused. Resume does not check the
// paused flag, so a running game gets ResumeRequested again. Held captures become requests under
// the lock and are sent after it is released.
Error Monitoring::ResumeGame(int64_t gameID) {
  size_t saves = 0;
  std::vector<snapshot::SnapshotRequest> held;
  {
    std::unique_lock lock(table_.mu);
    auto found = table_.FindGameLocked(gameID);
    if (!found) return ErrNotFound;
    auto& g = *found;
    bool allowed = false;
    for (const auto& ps : g.pathStates) {
      struct stat st;
      if (ps->rootMissing || ::lstat(ps->path.MonitoredLocation.c_str(), &st) == 0) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return Errorf("monitoring: resume: all paths inaccessible for game_id=%d", gameID);
    g.paused = false;
    saves = TellSaves(g, gameID, InputKind::ResumeRequested, "monitoring: inputCh full; ResumeRequested dropped");
    // The held list is emptied even for IDs that give no request, so none of them is tried again
    // later.
    for (const auto& saveID : std::exchange(g.heldCaptures, {})) {
      if (auto r = saveRequestLocked(g, saveID)) held.push_back(std::move(*r));
    }
  }
  Log().Info("monitoring: game resumed", {F("game_id", gameID), F("save_count", saves)});
  // Resuming does not look at the saves by itself: what came due while paused is captured now.
  for (auto& req : held) {
    const std::string saveID = req.SaveID;
    // A full request channel drops the held capture with a warning; the game stays resumed.
    if (snapshotReqs_.TrySend(std::move(req))) {
      Log().Info("monitoring: capturing a save held while the game was paused",
                 {F("save_id", saveID), F("game_id", gameID)});
    } else {
      Log().Warn("monitoring: snapshot request channel full; held capture dropped",
                 {F("save_id", saveID), F("game_id", gameID)});
    }
  }
  return kOk;
}

// Stops a live game or forgets a skipped one. For a live game, every save and the game context are
// cancelled, each root leaves the watcher, and the game is erased and noted as stopped before the
// table is persisted outside the lock. A persist failure is only logged. Both branches drop the
// history cache, emit the removal event and return ok, but only the live branch updates the
// gauges.
Error Monitoring::StopGame(int64_t gameID) {
  size_t remaining;
  {
    std::unique_lock lock(table_.mu);
    auto g = table_.FindGameLocked(gameID);
    if (!g) {
      if (!table_.EraseSkippedLocked(gameID)) return ErrNotFound;
      retry_.SkippedGameGone(table_.SkippedCountLocked());
      remaining = table_.GamesLocked().size();
      lock.unlock();
      if (Error err = table_.PersistQuiet()) {
        Log().Error("monitoring: persist after StopGame failed", {Err(err), F("game_id", gameID)});
      }
      cache_->dropGame(gameID);
      emit({std::string(EventMonitoredGameRemoved), gameID, ""});
      return kOk;
    }
    if (g->cancel) g->cancel();
    for (const auto& ps : g->pathStates) {
      // watcher_ is read directly because the exclusive lock is already held; a failed root
      // removal is only logged, and the stop goes on.
      if (watcher_) {
        if (Error err = watcher_->RemoveRoot(gameID, ps->path.ID)) {
          Log().Warn("monitoring: failed to remove watcher root during stop",
                     {Err(err), F("game_id", gameID), F("path_id", ps->path.ID)});
        }
      }
      for (const auto& [id, se] : ps->saves) {
        if (se->cancel) se->cancel();
      }
    }
    table_.EraseGameLocked(gameID);
    table_.NoteStoppedLocked(gameID);
    remaining = table_.GamesLocked().size();
  }
  if (Error err = table_.PersistQuiet()) {
    Log().Error("monitoring: persist after StopGame failed", {Err(err), F("game_id", gameID)});
  }
  Log().Info("monitoring: game stopped", {F("game_id", gameID), F("remaining_games", remaining)});
  cache_->dropGame(gameID);
  emit({std::string(EventMonitoredGameRemoved), gameID, ""});
  reportWatchGauges();
  return kOk;
}

// Only the first path state holding the save is counted; an unknown game or save is ignored. The
// restoring count rises even when the RestoreStarted input is dropped, so each call needs a
// matching RemoveRestoreInProgress before a deferred change can be sent.
void Monitoring::AddRestoreInProgress(int64_t gameID, const std::string& saveID) {
  std::unique_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g) return;
  for (const auto& ps : g->pathStates) {
    auto s = ps->saves.find(saveID);
    if (s == ps->saves.end()) continue;
    ps->restoring++;
    if (!s->second->inputCh.TrySend({InputKind::RestoreStarted})) {
      Log().Warn("monitoring: inputCh full; RestoreStarted dropped", {F("game_id", gameID), F("save_id", saveID)});
    }
    return;
  }
}

void Monitoring::RemoveRestoreInProgress(int64_t gameID, const std::string& saveID) {
  std::unique_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g) return;
  for (const auto& ps : g->pathStates) {
    auto s = ps->saves.find(saveID);
    if (s == ps->saves.end()) continue;
    if (!s->second->inputCh.TrySend({InputKind::RestoreFinished})) {
      Log().Warn("monitoring: inputCh full; RestoreFinished dropped", {F("game_id", gameID), F("save_id", saveID)});
    }
    // Only the call that brings restoring to zero sends the change, and only if
    // ResumeRootForRestore flagged one meanwhile. With two restores on one root, the count goes
    // from 2 to 1 with nothing sent, then from 1 to 0 with the change sent. The above-zero check
    // keeps an unmatched call from going below zero.
    if (ps->restoring > 0 && --ps->restoring == 0 && ps->changeAfterRestore) {
      // The root was not enumerated while the restore ran: let its handler look again.
      ps->changeAfterRestore = false;
      (void)ps->rootCh.TrySend({gameID, ps->path.ID, monitor::Kind::ContentChanged, ps->path.MonitoredLocation,
                                "RESTORE_FINISHED"});
    }
    return;
  }
}

// An unknown save only logs and returns ok, so the restore can go ahead; without a watcher nothing
// is lifted.
Error Monitoring::PauseRootForRestore(int64_t gameID, const std::string& saveID) {
  auto ps = findPathState(gameID, saveID);
  if (!ps) {
    Log().Warn("monitoring: pause for restore: pathState not found", {F("game_id", gameID), F("save_id", saveID)});
    return kOk;
  }
  if (auto w = currentWatcher()) {
    if (Error err = w->RemoveRoot(gameID, ps->path.ID)) return Errorf("pause for restore: remove root: %w", err);
  }
  return kOk;
}

// Re-adds the root to the watcher with its directory flag from a fresh lstat; a root that cannot
// be stat'd fails before the watcher is touched. Afterwards one change is sent at once, or
// deferred while a restore on this root is still counted.
Error Monitoring::ResumeRootForRestore(int64_t gameID, const std::string& saveID) {
  auto ps = findPathState(gameID, saveID);
  if (!ps) {
    Log().Warn("monitoring: resume for restore: pathState not found", {F("game_id", gameID), F("save_id", saveID)});
    return kOk;
  }
  const std::string& root = ps->path.MonitoredLocation;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    return Errorf("resume for restore: lstat %s: %w", root, Error::Sys("lstat", root, errno));
  }
  if (auto w = currentWatcher()) {
    // On the restore worker's thread, without the engine's lock: the walk stops with the engine.
    if (Error err = w->AddRoot(gameID, ps->path.ID, root, S_ISDIR(st.st_mode), false, ps->rootCh,
                               walkControl(monitoringContext().value_or(Background())))) {
      return Errorf("resume for restore: add root %s: %w", root, err);
    }
  }
  // Changes made while the watch was lifted went unseen: one change brings the root's handler to
  // look at the root again once the restore is over.
  std::unique_lock lock(table_.mu);
  // While restoring is above zero, the change waits; the last RemoveRestoreInProgress call sends
  // it.
  if (ps->restoring > 0) {
    ps->changeAfterRestore = true;
  } else {
    (void)ps->rootCh.TrySend({gameID, ps->path.ID, monitor::Kind::ContentChanged, root, "RESTORE_RESUMED"});
  }
  return kOk;
}

// The time and snapshot ID are set in memory before persisting, so a persist failure is returned
// while the in-memory values stay updated. An empty snapshot ID keeps the one already recorded,
// and an unknown game or save gives ErrNotFound.
Error Monitoring::BumpLastCheckTime(const Context& ctx, int64_t gameID, const std::string& saveID, Time t,
                                    const std::string& snapshotID) {
  {
    std::unique_lock lock(table_.mu);
    auto g = table_.FindGameLocked(gameID);
    PathState* ps = g ? g->RootOf(saveID) : nullptr;
    if (!ps) return ErrNotFound;
    SaveEntry* se = ps->saves.at(saveID).get();
    se->lastCheckTime = t;
    if (!snapshotID.empty()) se->lastSnapshotID = snapshotID;
  }
  if (Error err = table_.PersistQuiet()) return Errorf("monitoring: persist last_check_time: %w", err);
  return kOk;
}

}  // namespace vn::monitoring
