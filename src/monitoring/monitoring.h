// The monitoring engine: the service's in-memory model of everything it watches (the monitored
// games, the save root of each game, the saves found under each root with their state machines)
// and the tasks that connect the file watcher, the per-root handlers, the per-save drivers, the
// snapshot request queue and the event bridge.
//
// The games, roots and saves live in the GameTable (gametable.h), which owns the one lock over them,
// states the lock order and writes the state document.
//
// Threads: the save drivers and root handlers take short turns on the "monitoring" executor (a
// turn never walks the disk, never waits on another queue); every walk (a root's watch
// registration, a save's baseline check, a root's re-enumeration, a lost root's recovery) runs on
// the "monitoring-walker" executor under the game's context, and its result comes back to the
// driver or handler as an input. Walks stop at their next folder or file once that context ends.
// The refresh queue (refreshworker.h) and the layout problem reports (problemreporter.h) are served
// by a task each, from Start to Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/rwmutex.h"
#include "base/task.h"
#include "monitor/walk.h"
#include "monitor/watcher.h"
#include "monitoring/enumerate.h"
#include "monitoring/event.h"
#include "monitoring/gametable.h"
#include "monitoring/history.h"
#include "monitoring/reprimeretry.h"
#include "monitoring/layoutcompile/plan.h"
#include "monitoring/problemreporter.h"
#include "monitoring/refreshworker.h"
#include "monitoring/spec.h"
#include "monitoring/statemachine.h"
#include "monitoring/walker.h"
#include "observability/metrics.h"
#include "openapi/model.h"
#include "restapi/restapi.h"
#include "snapshot/ledger.h"
#include "snapshot/payload.h"
#include "snapshot/records.h"
#include "store/document.h"
#include "store/store.h"

namespace vn::catalog {
struct CatalogGame;
}

namespace vn::monitoring {

extern const Error ErrNotFound;          // "monitoring: game or save not found"
extern const Error ErrLayoutCacheMiss;   // "monitoring: layout body not in cache"

using WatcherFactory = std::function<Result<std::shared_ptr<monitor::WatcherIface>>(const Context&)>;

struct SaveView {
  std::string SaveID;
  std::string SaveName;
  bool NameExtractionFailed = false;
  std::string Path;
  SaveState State = SaveState::StateIdle;
};

struct MonitoredGameView {
  int64_t GameID = 0;
  std::string GameName;
  std::string RootHealth;  // "ok" or "missing"
  bool Paused = false;
  std::string LayoutSource;
  std::string MonitoredPath;
  std::vector<SaveView> Saves;
};

// What a game build takes.
struct MonitoredGameInput {
  std::string ID;
  int64_t GameID = 0;
  std::string GameName;
  int DebounceSeconds = 0;
  store::LocationRef MonitoredLocationID;
  store::LayoutRef LayoutRef;
  std::string Body;
  std::string MonitoredPath;
  store::LayoutStatus Status;
  std::optional<std::map<std::string, std::vector<std::string>>> ExpansionOverrides;
  std::string RebuildTrigger;  // "first_time", "location_change" or "layout_change"; logged only
  bool ForceRescan = false;
  std::map<std::string, Time> InitialLastCheckTimes;
  std::map<std::string, std::string> InitialLastSnapshotIDs;
  monitor::WalkControl Walk;  // the root's enumeration stops once its context ends
};

// What a game build yields.
struct MonitoredGameParts {
  store::MonitoredGame GameMeta;
  std::vector<std::shared_ptr<PathState>> PathStates;
  int64_t EntriesSeen = 0;
  bool RootIsDir = false;
};

// Builds a game's watched state from its record and layout document: fixes the root, compiles the
// layout, discovers and names the saves. Touches no engine table and takes no lock.
Result<MonitoredGameParts> buildMonitoredGameParts(const MonitoredGameInput& in);

struct MonitoredPathResult {
  std::string Path;
  bool Changed = false;
};

// The save root that a location's path template gives for a game: its placeholders filled from
// the catalog's store ids and the game's overrides. The game's own path when it is still among
// the candidates, else the first candidate.
MonitoredPathResult computeMonitoredPath(const std::string& tmpl, const openapi::GameDetail* detail,
                                         const store::MonitoredGame& rec);

// The payload rule of a compiled layout as the snapshot module takes it.
snapshot::PayloadSelection PayloadSelectionFromPlan(const layoutcompile::Plan* plan);

class Monitoring final : public snapshot::MtimeRecorder {
 public:
  struct Deps {
    std::shared_ptr<store::StoreIface> st;
    std::shared_ptr<restapi::ClientIface> client;
    Chan<snapshot::SnapshotRequest> snapshotReqs{64};
    Chan<Event> events{64};
    WatcherFactory watcherFactory;
    // Both outlive the engine's runs; a fresh one is made when absent.
    std::shared_ptr<HistoryCache> cache;
    std::optional<Chan<RefreshReq>> refreshReqs;
    Clock* clock = nullptr;                       // RealClock() when absent
    observability::ClientMetrics* metrics = nullptr;  // the process-wide one when absent
    // The start's catalog reads share this budget: the start (and so the service's) does not wait
    // longer on a slow or silent backend; the games not read by then are retried later.
    std::chrono::nanoseconds startReadBudget = std::chrono::seconds(10);
    // Stored games that a start could not build are tried again after pauses doubling from the
    // first to the last, until each is built.
    std::chrono::nanoseconds reprimeRetryFirst = std::chrono::seconds(2);
    std::chrono::nanoseconds reprimeRetryMax = std::chrono::minutes(5);
    // Runs at each folder or file of every walk the engine starts; tests slow or hold walks here.
    monitor::WalkHook walkHook;
    // What the pipeline knows the backend holds; not owned, must outlive the engine. A deleted
    // history entry's snapshot is forgotten there too, as is what a history read shows gone, and
    // everything once the engine stops. None: only the engine's own record.
    snapshot::UploadLedger* uploads = nullptr;
  };
  explicit Monitoring(Deps deps);
  ~Monitoring() override;

  // Rebuilds the tables from the state document and the catalog, rolls back interrupted restores,
  // creates the watcher and starts every game's tasks and the workers.
  Error Start(const Context& ctx);
  // Ends every task and closes the watcher; the tables stay. The upload ledger's session ends with
  // it, as the last snapshot ids do (the next start begins without them).
  void Stop();
  // Told of every usable backend answer. After an outage it ends the wait of the retry of stored
  // games at once (and so runs a catalog batch that waited for the backend). Never blocks.
  void BackendAnswered() { retry_.BackendAnswered(); }

  // ---- MonitorGame ----
  Result<store::MonitoredGame> MonitorGame(const Context& ctx, int64_t gameID, const MonitorSpec& spec,
                                           const openapi::GameDetail* detail = nullptr);
  Result<store::MonitoredGame> GetLayoutState(const Context& ctx, int64_t gameID);

  // ---- queries ----
  std::vector<MonitoredGameView> ListMonitoredGames();
  Result<MonitoredGameView> GetMonitoredGame(const Context& ctx, int64_t gameID);
  Result<snapshot::SnapshotRequest> SnapshotRequest(int64_t gameID, const std::string& saveID);
  // The same, for a capture tried again (an upload that failed, a capture aborted): while the game
  // is paused it fails with snapshot::ErrCaptureHeld and holds the save; ResumeGame then offers the
  // save's request to the snapshot queue. A game stopped meanwhile drops what it held. Takes the
  // write lock.
  Result<snapshot::SnapshotRequest> RetryRequest(int64_t gameID, const std::string& saveID);
  Result<std::string> ResolveDestinationForSave(int64_t gameID, const std::string& saveID);
  std::vector<HistoryEntryPtr> CachedSaveHistory(int64_t gameID, const std::string& saveID);
  // Deletes the entry at the backend. Its snapshot then no longer counts as the save's stored one
  // (unless another cached entry of the save holds it), so the next capture uploads it again.
  Error DeleteSaveHistoryItem(const Context& ctx, int64_t historyID);
  int64_t GameIDForHistoryID(int64_t historyID);
  // Reads the game's history from the backend now: the snapshot ids that completed entries of the
  // save hold. The read counts as a refresh of the game's history: the cache and clients see it,
  // and what it shows gone no longer counts as stored. Blocks on the backend until ctx ends.
  Result<std::vector<std::string>> StoredSnapshotIDs(const Context& ctx, int64_t gameID, const std::string& saveID);
  std::string RootHealth(int64_t gameID, const std::string& saveID);
  std::optional<store::LocalLocation> LookupLocalLocation(const std::string& uuid);
  store::LayoutCache* LayoutCache();
  store::LocationCache* LocationCache();
  // Fills both caches from a catalog game a client has just read.
  void WarmCachesForCatalogGame(const catalog::CatalogGame* game);

  // ---- refreshes ----
  void EnqueueRefresh(int64_t gameID, const std::string& trigger);
  Error RefreshSaveHistory(const Context& ctx, std::optional<int64_t> gameID);
  Error RefreshCatalog(const Context& ctx, std::optional<int64_t> gameID, const std::string& trigger);

  // ---- steering (pause, resume, stop, restore coordination, last-check bumps) ----
  Error PauseGame(int64_t gameID);
  Error ResumeGame(int64_t gameID);
  Error StopGame(int64_t gameID);
  void AddRestoreInProgress(int64_t gameID, const std::string& saveID);
  void RemoveRestoreInProgress(int64_t gameID, const std::string& saveID);
  Error PauseRootForRestore(int64_t gameID, const std::string& saveID);
  Error ResumeRootForRestore(int64_t gameID, const std::string& saveID);
  Error BumpLastCheckTime(const Context& ctx, int64_t gameID, const std::string& saveID, Time t,
                          const std::string& snapshotID) override;

  // ---- views ----
  std::optional<MonitoredGameView> GameView(int64_t gameID);
  std::vector<store::LastCheckedTime> walkLastCheckTimes() { return table_.LastCheckTimes(); }
  std::map<std::string, Time> collectLastCheckTimes(int64_t gameID) {
    return table_.CollectSaveField(gameID, &SaveEntry::lastCheckTime);
  }
  std::map<std::string, std::string> collectLastSnapshotIDs(int64_t gameID) {
    return table_.CollectSaveField(gameID, &SaveEntry::lastSnapshotID);
  }
  void reportWatchGauges();

  // ---- runtime ----
  // Makes the monitoring context and the file watcher: the part of the engine's start that the
  // tasks need. "monitoring: create watcher: %w".
  Error startRuntime(const Context& ctx);
  // Puts a built game into the table (replacing one with the same id) without starting tasks.
  void insertGame(std::shared_ptr<MonitoredGame> game);
  // Starts the tasks of one game of the table.
  void startMonitoringForGame(int64_t gameID);
  // Writes the state document and logs a failure (GameTable::Persist).
  Error PersistState() { return table_.Persist(); }
  std::chrono::nanoseconds debounceDuration(int64_t gameID);

  Error refreshCatalogOne(const Context& ctx, int64_t gameID, const std::string& trigger);
  void enqueueCatalogBatch(const std::string& trigger);
  void enqueueAllMonitoredGamesAsync(const std::string& trigger);
  void saveLayoutAndLocationCaches();
  std::optional<Context> monitoringContext();
  HistoryCache& cache() { return *cache_; }

  // Test hooks: the record of a save, and the document the engine last handed to the store.
  std::shared_ptr<SaveEntry> findSave(int64_t gameID, const std::string& saveID);
  std::shared_ptr<PathState> findPathState(int64_t gameID, const std::string& saveID);

 private:
  friend struct Runtime;
  Error startGameTasksLocked(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g);
  void armMissingRootLocked(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g,
                            const std::shared_ptr<PathState>& ps);
  // The caller holds the write lock (the save's cancel function is set under it).
  void startSaveDriver(const Context& gameCtx, int64_t gameID, const std::shared_ptr<PathState>& ps,
                       const std::shared_ptr<SaveEntry>& se, std::chrono::nanoseconds debounce);
  struct SaveDriver;
  void runSaveDriver(SaveDriver locals);
  // The baseline check's verdict on the payload's listing, walked on the walker.
  void applyBaselineCheck(SaveDriver& d, const Result<snapshot::NewestMtime>& newest);
  void executeSideEffects(int64_t gameID, SaveEntry& se, const std::vector<SideEffect>& effects, Timer& timer,
                          bool& timerRunning, std::chrono::nanoseconds debounce);
  std::optional<snapshot::SnapshotRequest> buildSnapshotReq(const MonitoredGame& g, const PathState& ps,
                                                            const SaveEntry& se);
  // The request of the game's save (its first root holding it); none when the game has no such
  // save. The caller holds the read lock.
  std::optional<snapshot::SnapshotRequest> saveRequestLocked(const MonitoredGame& g, const std::string& saveID);
  // Arms a parent-folder watcher on `w`'s task; the caller may hold the engine's lock.
  CancelFunc startParentDirWatcher(const std::shared_ptr<monitor::WatcherIface>& w, const Context& ctx,
                                   const std::string& rootPath, const Chan<Input>& inputCh);
  struct RootHandler;
  struct RootListing;
  struct RootWalkDone;
  // `watchIsDir` set: the root exists and its handler registers it with the watcher first, then
  // starts its saves' drivers.
  void startRootHandler(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g,
                        const std::shared_ptr<PathState>& ps, std::optional<bool> watchIsDir);
  void runRootEventHandler(RootHandler locals);
  // On the handler's turn: starts the walk the handler waits for next, if any and none runs.
  void startNextRootWalk(RootHandler& h);
  void finishRootWalk(RootHandler& h, RootWalkDone& done);
  void startSaveDriversOf(RootHandler& h);
  // The re-enumeration's walk: the root's entries and which kept saves hold a payload file. Takes
  // no lock; `savePaths` is the root's save table (id to path) when the walk was posted.
  RootListing listRoot(const monitor::WalkControl& walk, const PathState& ps,
                       const std::map<std::string, std::string>& savePaths);
  // Applies a listing to the root's save table (the handler's turn): no file-system work.
  void applyRootListing(RootHandler& h, const RootListing& l, const monitor::FSEvent* trigger,
                        std::chrono::steady_clock::time_point started);
  bool deferredForRestoreLocked(PathState& ps);
  void handleRootGone(const Context& gameCtx, const std::shared_ptr<MonitoredGame>& g,
                      const std::shared_ptr<PathState>& ps, CancelFunc& parentCancel);
  // Starts a walk of the game on the walker, counted like runSafe's tasks.
  void runWalk(int64_t gameID, std::string name, std::function<void()> fn);
  monitor::WalkControl walkControl(const Context& ctx) const { return {ctx, walkHook_}; }
  void broadcastToSaves(const PathState& ps, InputKind kind);
  void emit(Event ev);
  MonitoredGameView buildGameView(const MonitoredGame& g);
  std::string deriveRootHealth(const MonitoredGame& g);
  std::shared_ptr<monitor::WatcherIface> currentWatcher();
  void runSafe(std::string name, std::function<void()> fn);
  // Starts a task on the engine's executor, counted like runSafe's until `counted` is destroyed:
  // `fn` builds a Select that owns it and serves it there.
  void runServed(std::string name, std::function<void(std::shared_ptr<void> counted)> fn);

  // After a read of the game's history begun at `mark` (storedMark): every save's last snapshot id,
  // and the stored one the upload ledger knows, that no completed entry of the save holds is
  // forgotten (the entry was deleted, here or elsewhere), unless an upload of the save is on its
  // way or ended stored after the mark. The caller holds the write lock; the ledger's lock is taken
  // under it (the ledger calls nothing while it holds its own).
  void forgetUnheldLocked(int64_t gameID, const std::vector<HistoryEntryPtr>& entries, uint64_t mark);
  uint64_t storedMark() const { return uploads_ ? uploads_->Mark() : 0; }

  struct SideResults;
  Error reprimeFromDoc(const Context& ctx, const store::ClientStateDocument& doc);
  struct StoredGameRead;
  Result<std::shared_ptr<StoredGameRead>> readStoredGame(const Context& ctx, const store::MonitoredGame& rec,
                                                         const std::map<std::string, Time>& lastChecks);
  Error buildStoredGame(StoredGameRead& read, bool* late);
  // Starts the tasks of a stored game built after the engine's start, writes the state and tells
  // the clients.
  void startBuiltGame(int64_t gameID);
  Result<bool> reprimeGame(const Context& ctx, const store::MonitoredGame& rec,
                           const std::map<std::string, Time>& lastChecks);
  // Tries the stored games that the last start could not build; stops at the first read that finds
  // the backend out of reach. `answered` tells whether any read got an answer.
  Error retrySkippedGames(const Context& ctx, bool* answered = nullptr);
  Result<store::MonitoredGame> monitorGameFirstTime(const Context& ctx, int64_t gameID, SideResults& sides,
                                                    const openapi::GameDetail* detail, bool forceRescan);
  Result<store::MonitoredGame> monitorGameSubsequent(const Context& ctx, int64_t gameID, SideResults& sides,
                                                     const MonitorSpec& spec, const openapi::GameDetail* detail);
  void restartGame(int64_t gameID, std::vector<std::shared_ptr<PathState>> newPathStates, bool preserve);
  std::pair<std::string, bool> lookupLocationTemplate(const store::LocationRef& ref);

  std::shared_ptr<store::StoreIface> st_;
  std::shared_ptr<restapi::ClientIface> client_;
  std::shared_ptr<HistoryCache> cache_;
  snapshot::UploadLedger* const uploads_;
  Chan<snapshot::SnapshotRequest> snapshotReqs_;
  Chan<Event> events_;
  WatcherFactory watcherFactory_;
  Clock& clock_;
  observability::ClientMetrics& metrics_;
  const monitor::WalkHook walkHook_;
  // Their tasks run from Start to Stop; they reach the engine through the callbacks given here.
  RefreshWorker refresher_;
  ProblemReporter problemReporter_;

  GameTable table_;
  // The start has started the tasks of the games in the table (under its lock): a stored game
  // whose root is listed later starts its own.
  bool gameTasksStarted_ = false;
  // Its task runs under monCtx_ and is counted in wg_.
  ReprimeRetry retry_;
  const std::chrono::nanoseconds startReadBudget_;
  std::optional<Context> monCtx_;
  CancelFunc monCancel_;
  WaitGroup wg_;
  std::shared_ptr<monitor::WatcherIface> watcher_;
  // The save drivers and root handlers take turns on these threads, however many there are. Late, so
  // its threads end before anything they could touch.
  Executor exec_{"monitoring", 4};
  // The walks, on threads of their own: a slow disk holds up no turn of exec_, and the games take
  // turns on it. Its jobs hand their results to exec_'s Selects, so it ends first.
  Walker walkers_{"monitoring-walker", 4};
};

}  // namespace vn::monitoring
