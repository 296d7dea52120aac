// The engine's read side: views, manual snapshot requests, restore destinations, cached history,
// root health, local locations and cache access.
#include <sys/stat.h>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "catalog/catalog.h"
#include "monitoring/catalogcache.h"
#include "monitoring/monitoring.h"
#include "snapshot/errors.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring {
namespace {

// Splits p on '/' and keeps only non-empty elements, so leading, trailing or doubled slashes add
// nothing: "a//b/" gives {"a","b"}. The loop runs while start <= size so a last element with no
// slash after it is still taken: for "a/b", start moves 0→2, find gives npos, end becomes 3, "b"
// is pushed and start becomes 4.
std::vector<std::string> Elements(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A path strictly inside `root` whose existing folders on the way are no symbolic links.
Result<std::string> SafeChildPath(const std::string& rootIn, const std::string& rel) {
  const std::string root = path::Clean(rootIn);
  // Empty, "." and anything starting with a slash or backslash are refused before they are joined,
  // so rel can never replace root.
  if (rel.empty() || rel == "." || rel[0] == '/' || rel[0] == '\\') return Fail(ErrUnsafeSavePath);
  const std::string target = path::Clean(path::Join(root, rel));
  auto r = path::Rel(root, target);
  // The joined, cleaned path must lie strictly below root. Rel giving "." means the root itself,
  // and ".." or a "../" prefix means the path left root; a rel such as "a/../../y" ends up there.
  if (!r || *r == "." || *r == ".." || r->starts_with("../")) return Fail(ErrUnsafeSavePath);
  std::string cur = root;
  // Only the folders on the way are checked: the loop stops one short of the last element, so the
  // target itself may be a link or may not exist yet.
  auto parts = Elements(path::Clean(rel));
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    cur = path::Join(cur, parts[i]);
    struct stat st;
    // The first element that lstat cannot read ends the check, and the target is returned as it
    // is.
    if (::lstat(cur.c_str(), &st) != 0) break;
    // lstat does not follow a link, so a link on the way is seen as one and not as the folder it
    // points to.
    if (S_ISLNK(st.st_mode)) return Fail(ErrUnsafeSavePath);
  }
  return target;
}

}  // namespace

// Builds a view of each game in the table under the shared lock, in the order in which the table
// hands the games out.
std::vector<MonitoredGameView> Monitoring::ListMonitoredGames() {
  std::vector<MonitoredGameView> out;
  std::shared_lock lock(table_.mu);
  for (const auto& [id, g] : table_.GamesLocked()) out.push_back(buildGameView(*g));
  return out;
}

// Returns ErrNotFound when GameView yields nothing for the id; the context is not used.
Result<MonitoredGameView> Monitoring::GetMonitoredGame(const Context&, int64_t gameID) {
  auto v = GameView(gameID);
  if (!v) return Fail(ErrNotFound);
  return *v;
}

// The caller holds table_.mu. RootOf picks the path state that holds saveID, and saves.at relies
// on that state containing the save; at throws if it does not.
std::optional<snapshot::SnapshotRequest> Monitoring::saveRequestLocked(const MonitoredGame& g,
                                                                       const std::string& saveID) {
  const PathState* ps = g.RootOf(saveID);
  if (!ps) return std::nullopt;
  return buildSnapshotReq(g, *ps, *ps->saves.at(saveID));
}

// The shared lock is enough because nothing changes. An unknown game and an unknown save both give
// ErrNotFound.
Result<snapshot::SnapshotRequest> Monitoring::SnapshotRequest(int64_t gameID, const std::string& saveID) {
  std::shared_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  auto r = g ? saveRequestLocked(*g, saveID) : std::nullopt;
  if (!r) return Fail(ErrNotFound);
  return *r;
}

// Takes the write lock because a paused game records the save in heldCaptures. In that case the
// caller gets ErrCaptureHeld and no request.
Result<snapshot::SnapshotRequest> Monitoring::RetryRequest(int64_t gameID, const std::string& saveID) {
  std::unique_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g || !g->RootOf(saveID)) return Fail(ErrNotFound);
  if (g->paused) {
    g->heldCaptures.insert(saveID);
    return Fail(snapshot::ErrCaptureHeld);
  }
  auto r = saveRequestLocked(*g, saveID);
  if (!r) return Fail(ErrNotFound);
  return *r;
}

// Only the first path state counts. Its root and its plan are copied under the shared lock, and
// the shared_ptr keeps the plan alive after the lock is released.
Result<std::string> Monitoring::ResolveDestinationForSave(int64_t gameID, const std::string& saveID) {
  std::string root;
  std::shared_ptr<const layoutcompile::Plan> plan;
  {
    std::shared_lock lock(table_.mu);
    auto g = table_.FindGameLocked(gameID);
    if (g && !g->pathStates.empty()) {
      root = g->pathStates.front()->path.MonitoredLocation;
      plan = g->pathStates.front()->layoutPlan;
    }
  }
  if (root.empty() || !plan) return Fail(ErrSaveRootUnresolved);
  const auto& d = plan->Discovery;
  // "singleton" returns the root itself, and "dir" or "file" returns the plan's fixed Path under
  // the root; both ignore saveID.
  if (d.Kind == "singleton") return path::Clean(root);
  if (d.Kind == "dir" || d.Kind == "file") return SafeChildPath(root, d.Path);
  if (d.Kind == "files" || d.Kind == "dirs") {
    const std::string& ck = plan->Continuity.Kind;
    // For "files" or "dirs", saveID is taken as the path relative to the root only when it can
    // locate the save. That holds when it is a normalized relative path, or a basename found by
    // discovery that does not recurse, so the save sits directly under the root. A recursive
    // basename could lie at any depth.
    if (ck == "normalized_relative_path" || (ck == "basename" && !d.Recursive)) return SafeChildPath(root, saveID);
    return Fail(ErrSaveLayoutUnlocatable);
  }
  return Fail(ErrSaveRootUnresolved);
}

// A game absent from the cache gives an empty list. An empty saveID returns all of the game's
// entries, and any other saveID keeps that save's entries in cache order.
std::vector<HistoryEntryPtr> Monitoring::CachedSaveHistory(int64_t gameID, const std::string& saveID) {
  auto all = cache_->getEntries(gameID);
  if (!all) return {};
  if (saveID.empty()) return *all;
  std::vector<HistoryEntryPtr> out;
  for (const auto& e : *all) {
    if (e->save_id() == saveID) out.push_back(e);
  }
  return out;
}

Error Monitoring::DeleteSaveHistoryItem(const Context& ctx, int64_t historyID) {
  if (!client_) return Error::New("monitoring: no backend client");
  // What the entry held, read before the refresh that follows the deletion drops it.
  HistoryEntryPtr deleted;
  std::vector<HistoryEntryPtr> others;
  // When no cached game holds the id, nothing is collected and deleted stays null. The backend
  // deletion still runs, and nothing local changes after it.
  if (auto all = cache_->getEntries(cache_->findGameByHistoryID(historyID))) {
    for (const auto& e : *all) {
      if (e->history_id() == historyID) {
        deleted = e;
      } else {
        others.push_back(e);
      }
    }
  }
  // The backend deletes first; if it fails, the local state is left as it was.
  if (Error err = client_->DeleteSaveHistory(ctx, historyID)) return err;
  if (!deleted || deleted->snapshot_id().empty()) return kOk;
  const int64_t gameID = deleted->game_id();
  const std::string& saveID = deleted->save_id();
  const std::string& snapshotID = deleted->snapshot_id();
  // Another entry of the same save naming the same snapshot means the backend still stores that
  // content.
  if (HoldsSnapshot(others, saveID, snapshotID)) return kOk;  // still stored under another entry
  // The backend no longer holds it for the save: a capture of the same content is uploaded again.
  {
    std::unique_lock lock(table_.mu);
    auto g = table_.FindGameLocked(gameID);
    if (PathState* ps = g ? g->RootOf(saveID) : nullptr) {
      SaveEntry& se = *ps->saves.at(saveID);
      // Clears the id only if it is still the save's last snapshot; a newer capture taken
      // meanwhile keeps its own id.
      if (se.lastSnapshotID == snapshotID) se.lastSnapshotID.clear();
    }
  }
  if (uploads_) uploads_->Forget(gameID, saveID, snapshotID);
  Log().Info("monitoring: history entry deleted; its snapshot no longer counts as stored",
             {F("history_id", historyID), F("snapshot_id", snapshotID), F("save_id", saveID), F("game_id", gameID)});
  return kOk;
}

// Reads fresh from the backend through refresher_, so the cache and the clients are updated as for
// a refresh with trigger "manual_snapshot". The stored ids are then derived from those entries.
Result<std::vector<std::string>> Monitoring::StoredSnapshotIDs(const Context& ctx, int64_t gameID,
                                                                const std::string& saveID) {
  auto entries = refresher_.ReadHistory(ctx, gameID, "manual_snapshot");
  if (!entries) return Fail(entries.error());
  return monitoring::StoredSnapshotIDs(*entries, saveID);
}

// The caller holds table_.mu. For each save whose last snapshot the entries no longer hold, the id
// is cleared, unless uploads_ reports no settled upload since mark. Such a save keeps its id until
// a later read decides.
void Monitoring::forgetUnheldLocked(int64_t gameID, const std::vector<HistoryEntryPtr>& entries, uint64_t mark) {
  auto held = [&](const std::string& saveID, const std::string& snapshotID) {
    return HoldsSnapshot(entries, saveID, snapshotID);
  };
  if (auto g = table_.FindGameLocked(gameID)) {
    for (const auto& ps : g->pathStates) {
      for (const auto& [saveID, se] : ps->saves) {
        if (se->lastSnapshotID.empty() || held(saveID, se->lastSnapshotID)) continue;
        // An upload the read may have missed: the next read tells.
        if (uploads_ && !uploads_->SettledSince(gameID, saveID, mark)) continue;
        Log().Info("monitoring: the history no longer holds the save's last snapshot; it no longer counts as stored",
                   {F("snapshot_id", se->lastSnapshotID), F("save_id", saveID), F("game_id", gameID)});
        se->lastSnapshotID.clear();
      }
    }
  }
  // Runs even when the game is not in the table, so the upload records are pruned with the same
  // held test and the same mark.
  if (uploads_) uploads_->ForgetUnheld(gameID, held, mark);
}

int64_t Monitoring::GameIDForHistoryID(int64_t historyID) { return cache_->findGameByHistoryID(historyID); }

// Gives "missing" only when the first path state holding saveID is in StateRootMissing. An unknown
// game or save gives "ok".
std::string Monitoring::RootHealth(int64_t gameID, const std::string& saveID) {
  std::shared_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g) return "ok";
  for (const auto& ps : g->pathStates) {
    auto s = ps->saves.find(saveID);
    if (s != ps->saves.end()) return s->second->sm.State() == SaveState::StateRootMissing ? "missing" : "ok";
  }
  return "ok";
}

std::optional<store::LocalLocation> Monitoring::LookupLocalLocation(const std::string& uuid) {
  // Local locations are keyed with a "local:" prefix before the uuid.
  return table_.FindLocalLocation("local:" + uuid);
}

// Both accessors return null when st_ is null.
store::LayoutCache* Monitoring::LayoutCache() { return st_ ? st_->LayoutCache() : nullptr; }
store::LocationCache* Monitoring::LocationCache() { return st_ ? st_->LocationCache() : nullptr; }

// Puts each catalog layout, keyed by id and version, and each catalog location, keyed by id with
// an empty version, under "canonical". A layout that fails to marshal is logged and skipped alone.
// The caches are saved once at the end, and only if something was put.
void Monitoring::WarmCachesForCatalogGame(const catalog::CatalogGame* game) {
  if (game == nullptr) return;
  bool put = false;
  for (const auto& loc : game->SaveLocations) {
    if (loc.SaveLayoutID && LayoutCache()) {
      auto body = openapi::Marshal(loc.SaveLayout);
      if (!body) {
        Log().Warn("monitoring: WarmCachesForCatalogGame: layout marshal failed; skip",
                   {Err(body.error()), F("game_id", game->GameID), F("layout_id", *loc.SaveLayoutID)});
      } else {
        LayoutCache()->Put({"canonical", *loc.SaveLayoutID, loc.SaveLayoutVersion}, *body);
        put = true;
      }
    }
    if (loc.LocationID && LocationCache()) {
      store::LocationCacheEntry e;
      e.Path = loc.Path;
      e.Platform = loc.Platform;
      // An absent debounce becomes 0.
      e.DebounceSeconds = static_cast<int>(loc.DebounceSeconds.value_or(0));
      LocationCache()->Put({"canonical", *loc.LocationID, ""}, e);
      put = true;
    }
  }
  if (put) saveLayoutAndLocationCaches();
}

}  // namespace vn::monitoring
