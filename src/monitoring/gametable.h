// The engine's table of monitored games: the games, their save roots and the saves found under
// each root, the local locations, the stored games not built yet, and the state document written
// from them. The table alone owns the lock over all of it and alone writes the document.
//
// Lock order (outermost first):
//   0. the table's persist lock, held from building a state snapshot until the store has saved it;
//   1. the state store's lock (the store calls LastCheckTimes, which takes the table's read lock,
//      while it holds its own);
//   2. a game's restartMu;
//   3. the table's reader/writer lock `mu`;
//   4. the file watcher's lock, the history cache's lock, the problem-report lock, the table's
//      write-request lock (each its own, innermost).
// Nothing calls the store's Save while it holds `mu`: the table copies what it persists, releases
// the lock, then saves. Queue offers never wait while `mu` is held. No file-system walk runs under
// `mu`. Records shared with tasks that may outlive a rebuild (games, roots, saves) are held by
// shared_ptr.
//
// Threads: any. Persist and Flush block on the store (a file write and its fsync) and must not be
// called with `mu` held; PersistSoon never blocks, and so is what a save driver's or root
// handler's turn calls; the writes it asks for run on the table's own "monitoring-persist" task.
// Every other call takes `mu` for a copy and blocks on nothing else.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rwmutex.h"
#include "base/task.h"
#include "monitor/watcher.h"
#include "monitoring/layoutcompile/plan.h"
#include "monitoring/statemachine.h"
#include "store/document.h"
#include "store/store.h"

namespace vn::monitoring {

// ---- the records the table holds (not used outside this module) ----

struct SaveEntry {
  store::TrackedSave tracked;
  std::string displayName;
  bool nameExtractionFailed = false;
  SaveStateMachine sm;
  Chan<Input> inputCh{16};
  CancelFunc cancel;
  Time lastCheckTime;          // the zero time when never compared with the cloud
  std::string lastSnapshotID;  // this run of the service only
};

struct PathState {
  store::MonitoredPath path;
  std::shared_ptr<const layoutcompile::Plan> layoutPlan;
  std::map<std::string, std::shared_ptr<SaveEntry>> saves;
  monitor::EventQueue rootCh{64};
  Chan<Input> rootInputCh{16};
  bool rootMissing = false;
  CancelFunc parentDirCancel;
  // Restores under way in this root: the root's watch is lifted and its files are mid-swap, so
  // the root is not enumerated again until they end; then one change is injected.
  int restoring = 0;
  bool changeAfterRestore = false;
};

struct MonitoredGame {
  store::MonitoredGame gameMeta;
  std::vector<std::shared_ptr<PathState>> pathStates;
  bool paused = false;
  // Saves whose capture was tried again (an upload that failed, a capture aborted) while the game
  // was paused: each is captured when the game resumes.
  std::set<std::string> heldCaptures;
  std::mutex restartMu;
  CancelFunc cancel;

  // The first root whose save table holds the save; null when none. Read under the table's lock.
  PathState* RootOf(const std::string& saveID) const;
};

class GameTable {
 public:
  // `st` may be null: then nothing is persisted.
  explicit GameTable(std::shared_ptr<store::StoreIface> st);
  // Ends the persist task after the writes asked for.
  ~GameTable();
  GameTable(const GameTable&) = delete;
  GameTable& operator=(const GameTable&) = delete;

  // Writes the state document from the table (the parts the engine does not own stay as stored).
  // One persist at a time, so an older snapshot never overwrites a newer one. Takes the persist
  // lock, then `mu` for the copy, then saves: never call it with `mu` held.
  Error PersistQuiet();
  // The same, logging a failure.
  Error Persist();
  // Asks for the document to be written on the persist task and returns at once. Asks that come
  // while a write runs are folded into one more write. When that write fails, `onFailure` runs
  // with its error on the persist task (it only logs); an ask without one has the failure logged
  // as Persist does.
  void PersistSoon(std::function<void(const Error&)> onFailure = nullptr);
  // Returns once every write asked for before the call has ended.
  void Flush();

  // A change that is saved or rolled back as one holds this lock from the change to the end of its
  // SaveDoc, building the document with SnapshotDocLocked under `mu` in between.
  std::unique_lock<std::mutex> LockPersist() { return std::unique_lock(persistMu_); }
  // The document the table stands for; the caller holds `mu` (shared or exclusive).
  store::ClientStateDocument SnapshotDocLocked();
  // Saves `doc` over the stored document; the caller holds LockPersist and not `mu`.
  Error SaveDoc(store::ClientStateDocument doc);

  // The last-check time of every save, by ascending game id (the stored games not built yet
  // included); takes the read lock.
  std::vector<store::LastCheckedTime> LastCheckTimes();
  // One field of every save of the game, by save id; takes the read lock.
  template <typename T>
  std::map<std::string, T> CollectSaveField(int64_t gameID, T SaveEntry::*field);

  // ---- the table, under `mu` ----
  // A change that must be seen whole (a monitor's commit, a stop, a restart) holds `mu` across its
  // steps and reaches the table through the ...Locked calls.
  RWMutex mu;  // writer-preferring: a stream of view reads cannot hold off a writer

  // ---- the games and the local locations ----
  // Each takes the read lock. A game's own fields are under `mu` too: read them with the lock
  // held (FindGameLocked), not through the pointer Game returns.
  std::shared_ptr<MonitoredGame> Game(int64_t gameID);  // null when the game is not monitored
  bool Contains(int64_t gameID);
  std::vector<int64_t> GameIDs();  // ascending
  size_t GameCount();
  // The first local location with that id (and of that game, when one is given).
  std::optional<store::LocalLocation> FindLocalLocation(const std::string& id,
                                                        std::optional<int64_t> gameID = std::nullopt);
  // The caller holds `mu` (shared or exclusive).
  std::shared_ptr<MonitoredGame> FindGameLocked(int64_t gameID) const;
  bool ContainsLocked(int64_t gameID) const { return games_.contains(gameID); }
  const std::map<int64_t, std::shared_ptr<MonitoredGame>>& GamesLocked() const { return games_; }
  const std::vector<store::LocalLocation>& LocalLocationsLocked() const { return local_locations_; }
  // The caller holds `mu` exclusively.
  void PutGameLocked(int64_t gameID, std::shared_ptr<MonitoredGame> g) { games_[gameID] = std::move(g); }
  bool EraseGameLocked(int64_t gameID) { return games_.erase(gameID) > 0; }
  void ClearGamesLocked() { games_.clear(); }
  void SetLocalLocationsLocked(std::vector<store::LocalLocation> locals) { local_locations_ = std::move(locals); }

  // ---- the stored games not built yet ----
  // A stored game that the last re-prime could not build (catalog unreachable, layout refused):
  // its record and last-check times are kept in the state file, and the next catalog refresh tries
  // it again.
  struct SkippedGame {
    store::MonitoredGame record;
    std::map<std::string, Time> last_checks;
  };
  // The re-prime has read the state document: every game of `records` counts as not built until
  // its re-prime succeeds, and from now on a persist keeps no stored game that the table lacks.
  // The caller holds `mu` exclusively.
  void ResetSkippedLocked(const std::vector<store::MonitoredGame>& records,
                          const std::map<int64_t, std::map<std::string, Time>>& last_checks);
  // Copies; each takes the read lock.
  std::map<int64_t, SkippedGame> SkippedGames();
  std::optional<SkippedGame> FindSkipped(int64_t gameID);
  size_t SkippedCount();
  // The caller holds `mu` (shared or exclusive).
  bool IsSkippedLocked(int64_t gameID) const { return skipped_.contains(gameID); }
  size_t SkippedCountLocked() const { return skipped_.size(); }
  // Drops a skipped game (built, replaced or stopped); false when it was none. The caller holds
  // `mu` exclusively.
  bool EraseSkippedLocked(int64_t gameID) { return skipped_.erase(gameID) > 0; }
  // StopGame removed the game. Before the re-prime has read the document, a persist then no longer
  // keeps its stored record. The caller holds `mu` exclusively.
  void NoteStoppedLocked(int64_t gameID);

 private:
  void RunPersister();

  const std::shared_ptr<store::StoreIface> st_;
  std::mutex persistMu_;

  // The asks for a write, under askMu_.
  std::mutex askMu_;
  std::condition_variable askCv_;
  uint64_t asked_ = 0;    // asks so far
  uint64_t written_ = 0;  // asks covered by an ended write
  bool plainAsk_ = false;  // an ask without its own failure handler waits
  std::vector<std::function<void(const Error&)>> onFailures_;
  bool closing_ = false;

  // Under `mu`.
  std::map<int64_t, std::shared_ptr<MonitoredGame>> games_;
  std::vector<store::LocalLocation> local_locations_;
  std::map<int64_t, SkippedGame> skipped_;
  // Whether a re-prime has read the state document: until then a persist keeps every stored game
  // that the table lacks, except those StopGame removed meanwhile.
  bool reprimed_ = false;
  std::set<int64_t> stopped_before_reprime_;

  Task persister_;  // last: started once the rest is ready
};

template <typename T>
std::map<std::string, T> GameTable::CollectSaveField(int64_t gameID, T SaveEntry::*field) {
  std::map<std::string, T> out;
  std::shared_lock lock(mu);
  auto g = games_.find(gameID);
  if (g == games_.end()) return out;
  for (const auto& ps : g->second->pathStates) {
    for (const auto& [id, se] : ps->saves) out[id] = (*se).*field;
  }
  return out;
}

}  // namespace vn::monitoring
