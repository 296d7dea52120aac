/*
 * Keeps the monitored-game table and writes the state document from it. Reads take the shared lock
 * and return copies. PersistSoon and Flush share a counter of asks with one background task, which
 * folds the asks into as few writes as it can. Every write copies the table under the shared lock,
 * drops the lock, and then loads, merges and saves the stored document while holding persistMu_.
 * Until a re-prime has read the document, SaveDoc keeps the stored games the table lacks unless
 * StopGame removed them.
 */
#include "monitoring/gametable.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"

namespace vn::monitoring {

// The first root in pathStates order wins when two roots hold the same save id. The raw pointer
// stays valid only while that root is kept in pathStates.
PathState* MonitoredGame::RootOf(const std::string& saveID) const {
  for (const auto& ps : pathStates) {
    if (ps->saves.contains(saveID)) return ps.get();
  }
  return nullptr;
}

GameTable::GameTable(std::shared_ptr<store::StoreIface> st) : st_(std::move(st)) {
  // The task runs RunPersister on `this`, so it may only start once the other members exist.
  persister_ = Go("monitoring-persist", [this] { RunPersister(); });
}

GameTable::~GameTable() {
  {
    std::lock_guard lock(askMu_);
    // Set under askMu_ so the persister's wait predicate cannot miss it; Join then waits while
    // asks still pending are written.
    closing_ = true;
  }
  askCv_.notify_all();
  persister_.Join();
}

void GameTable::PersistSoon(std::function<void(const Error&)> onFailure) {
  {
    std::lock_guard lock(askMu_);
    // Each ask gets the next count; Flush and the persister compare written_ with it. Three asks
    // during one write (asked_ 1→4) are served by a single following write.
    asked_++;
    if (onFailure) {
      onFailures_.push_back(std::move(onFailure));
    } else {
      plainAsk_ = true;
    }
  }
  askCv_.notify_all();
}

void GameTable::Flush() {
  std::unique_lock lock(askMu_);
  const uint64_t want = asked_;
  // Returns after failed writes as well, since written_ advances either way.
  askCv_.wait(lock, [&] { return written_ >= want; });
}

void GameTable::RunPersister() {
  for (;;) {
    uint64_t upTo;
    bool plain;
    std::vector<std::function<void(const Error&)>> onFailures;
    {
      std::unique_lock lock(askMu_);
      askCv_.wait(lock, [&] { return asked_ > written_ || closing_; });
      // Woken for closing with asks still pending, the loop keeps writing and only returns once
      // every ask is covered.
      if (asked_ == written_) return;  // closing, and nothing left to write
      // Taken before the write: asks arriving while it runs raise asked_ past upTo, so the loop
      // comes round and writes again.
      upTo = asked_;
      plain = plainAsk_;
      plainAsk_ = false;
      // Handlers added during this write move to the next write's batch, so each runs at most
      // once.
      onFailures.swap(onFailures_);
    }
    if (Error err = PersistQuiet()) {
      if (plain) Log().Error("monitoring: persist state failed", {Err(err)});
      for (const auto& f : onFailures) f(err);
    }
    {
      std::lock_guard lock(askMu_);
      // Advanced even when the write failed, so Flush never waits on a failed ask.
      written_ = upTo;
    }
    askCv_.notify_all();
  }
}

// Built games come first in ascending id, then the skipped records of ids not built, also
// ascending. A built game replaces its skipped record.
store::ClientStateDocument GameTable::SnapshotDocLocked() {
  store::ClientStateDocument doc;
  std::vector<store::MonitoredGame> stored;
  std::vector<store::TrackedSave> tracked;
  for (const auto& [id, g] : games_) {
    stored.push_back(g->gameMeta);
    for (const auto& ps : g->pathStates) {
      for (const auto& [sid, se] : ps->saves) tracked.push_back(se->tracked);
    }
  }
  for (const auto& [id, skipped] : skipped_) {
    if (!games_.contains(id)) stored.push_back(skipped.record);
  }
  doc.MonitoredGames = std::move(stored);
  doc.LocalLocations = local_locations_;
  doc.TrackedSaves = std::move(tracked);
  return doc;
}

Error GameTable::SaveDoc(store::ClientStateDocument snap) {
  // The parts the engine does not own (the user's e-mail, the UI preferences) stay as stored.
  store::LoadResult loaded = st_->Load();
  // With no loaded document nothing is saved, so a failed load cannot wipe the stored parts.
  if (!loaded.Doc) return Errorf("monitoring: load state: %w", loaded.Err);
  store::ClientStateDocument doc = std::move(*loaded.Doc);
  bool wasReprimed;
  std::set<int64_t> stopped;
  {
    // Read under `mu`, so the caller must not hold it.
    std::shared_lock lock(mu);
    wasReprimed = reprimed_;
    stopped = stopped_before_reprime_;
  }
  if (!wasReprimed && doc.MonitoredGames) {
    // The engine has not read the stored games yet: none of them may be lost by this save.
    std::set<int64_t> have;
    // SnapshotDocLocked always sets MonitoredGames, so dereferencing it here is valid.
    for (const auto& g : *snap.MonitoredGames) have.insert(g.GameID);
    for (const auto& g : *doc.MonitoredGames) {
      // Example: stored {1,2,3}, table {1}, stopped {2} → saved {1,3}.
      if (!have.contains(g.GameID) && !stopped.contains(g.GameID)) snap.MonitoredGames->push_back(g);
    }
  }
  doc.MonitoredGames = std::move(snap.MonitoredGames);
  doc.LocalLocations = std::move(snap.LocalLocations);
  doc.TrackedSaves = std::move(snap.TrackedSaves);
  return st_->Save(doc);
}

Error GameTable::PersistQuiet() {
  // With no store, nothing is written and the call succeeds.
  if (!st_) return kOk;
  // Held from copy to save: two persists cannot interleave, so a later snapshot always lands last.
  std::lock_guard persisting(persistMu_);
  store::ClientStateDocument snap;
  {
    std::shared_lock lock(mu);
    snap = SnapshotDocLocked();
  }
  return SaveDoc(std::move(snap));
}

Error GameTable::Persist() {
  Error err = PersistQuiet();
  if (err) Log().Error("monitoring: persist state failed", {Err(err)});
  return err;
}

std::vector<store::LastCheckedTime> GameTable::LastCheckTimes() {
  std::vector<store::LastCheckedTime> out;
  std::shared_lock lock(mu);
  for (const auto& [gameID, g] : games_) {  // ascending game ids
    std::map<std::string, Time> bySave;
    for (const auto& ps : g->pathStates) {
      // Keyed by save id, so an id under two roots appears once, taking the later root's time.
      for (const auto& [id, se] : ps->saves) bySave[id] = se->lastCheckTime;
    }
    for (const auto& [id, t] : bySave) out.push_back({gameID, id, t});
  }
  for (const auto& [gameID, skipped] : skipped_) {
    if (games_.contains(gameID)) continue;
    for (const auto& [id, t] : skipped.last_checks) out.push_back({gameID, id, t});
  }
  // A stable sort moves each skipped game among the built ones by id and keeps each game's save
  // order. Example: built {1,5} and skipped {3} come out as 1, 3, 5.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.GameID < b.GameID; });
  return out;
}

std::shared_ptr<MonitoredGame> GameTable::Game(int64_t gameID) {
  std::shared_lock lock(mu);
  return FindGameLocked(gameID);
}

bool GameTable::Contains(int64_t gameID) {
  std::shared_lock lock(mu);
  return games_.contains(gameID);
}

std::vector<int64_t> GameTable::GameIDs() {
  std::vector<int64_t> ids;
  std::shared_lock lock(mu);
  for (const auto& [id, g] : games_) ids.push_back(id);
  return ids;
}

size_t GameTable::GameCount() {
  std::shared_lock lock(mu);
  return games_.size();
}

std::optional<store::LocalLocation> GameTable::FindLocalLocation(const std::string& id, std::optional<int64_t> gameID) {
  std::shared_lock lock(mu);
  for (const auto& l : local_locations_) {
    // With no gameID, any location with that id matches; the first in vector order is returned.
    if (l.ID == id && (!gameID || l.GameID == *gameID)) return l;
  }
  return std::nullopt;
}

std::shared_ptr<MonitoredGame> GameTable::FindGameLocked(int64_t gameID) const {
  auto it = games_.find(gameID);
  return it != games_.end() ? it->second : nullptr;
}

void GameTable::ResetSkippedLocked(const std::vector<store::MonitoredGame>& records,
                                   const std::map<int64_t, std::map<std::string, Time>>& last_checks) {
  skipped_.clear();
  for (const auto& rec : records) {
    auto times = last_checks.find(rec.GameID);
    // A record duplicated in `records` keeps only the last copy; a game without times gets an
    // empty map.
    skipped_[rec.GameID] = {rec, times != last_checks.end() ? times->second : std::map<std::string, Time>{}};
  }
  reprimed_ = true;
  // After the re-prime, SaveDoc no longer merges stored games, so the stop list is no longer read.
  stopped_before_reprime_.clear();
}

std::map<int64_t, GameTable::SkippedGame> GameTable::SkippedGames() {
  std::shared_lock lock(mu);
  return skipped_;
}

std::optional<GameTable::SkippedGame> GameTable::FindSkipped(int64_t gameID) {
  std::shared_lock lock(mu);
  auto it = skipped_.find(gameID);
  if (it == skipped_.end()) return std::nullopt;
  return it->second;
}

size_t GameTable::SkippedCount() {
  std::shared_lock lock(mu);
  return skipped_.size();
}

void GameTable::NoteStoppedLocked(int64_t gameID) {
  // Once reprimed, nothing is recorded, since the merge it feeds no longer runs.
  if (!reprimed_) stopped_before_reprime_.insert(gameID);
}

}  // namespace vn::monitoring
