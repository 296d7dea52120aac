/*
 * Turns backend history items into shared protocol entries and sets each entry's status from its
 * completion and age. Builds per-save and overall summaries from completed entries, and compares
 * two lists by history id to find added, updated and removed entries. HistoryCache keeps each
 * game's entries, the time of its last fill and the number of the read it shows. It also keeps two
 * in-flight tables for history and catalog refreshes, all under one shared_mutex. Read numbers
 * come from one counter, so a read that ends late cannot overwrite a read that began after it.
 */
#include "monitoring/history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring {
namespace {

void SetTime(const Time& t, google::protobuf::Timestamp* out) {
  out->set_seconds(t.unix_seconds);
  out->set_nanos(t.nanos);
}

// Absent timestamps count as the Unix epoch.
std::pair<int64_t, int32_t> InstantOf(const client::v2::SaveHistoryEntry& e) {
  // The pair compares seconds then nanos, so an entry that is pending in both lists compares
  // equal, and one that completes compares different.
  if (!e.has_completed_at()) return {0, 0};
  return {e.completed_at().seconds(), e.completed_at().nanos()};
}

Time TimeOfProto(const google::protobuf::Timestamp& ts) {
  Time t;
  t.unix_seconds = ts.seconds();
  t.nanos = ts.nanos();
  return t;
}

bool Later(const Time& a, const Time& b) {
  // Strict order: equal instants give false, so a tie never replaces the held time.
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds > b.unix_seconds : a.nanos > b.nanos;
}

bool SameInstant(const Time& a, const Time& b) { return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos; }

bool NameExtractionFailed(const std::string& manifest) {
  if (manifest.empty()) return false;
  // Parsing without exceptions: malformed text comes back discarded instead of throwing.
  auto doc = nlohmann::json::parse(manifest, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("name_extraction_failed");
  // Only a JSON boolean true counts; the string "true" gives false.
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

HistoryCache::HistoryCache(std::function<Time()> now) : now_(std::move(now)) {
  // An empty clock falls back to the wall clock.
  if (!now_) now_ = [] { return Time::Now(); };
}

void HistoryCache::addEmpty(int64_t gameID) {
  std::unique_lock lock(mu_);
  // try_emplace leaves a filled entry untouched; a new one has a zero lastFetched, so it reads as
  // never filled.
  games_.try_emplace(gameID);
}

void HistoryCache::replace(int64_t gameID, std::vector<HistoryEntryPtr> entries) {
  // The clock is read before the lock, so nothing is called while mu_ is held.
  Time now = now_();
  std::unique_lock lock(mu_);
  // Takes a fresh read number, so any read begun earlier is refused when it ends later.
  games_[gameID] = {std::move(entries), now, ++reads_};
}

uint64_t HistoryCache::beginRead() {
  std::unique_lock lock(mu_);
  return ++reads_;
}

std::optional<HistoryCache::RefreshView> HistoryCache::replaceWithRead(int64_t gameID,
                                                                       std::vector<HistoryEntryPtr> entries,
                                                                       uint64_t read) {
  Time now = now_();
  std::unique_lock lock(mu_);
  Entry& e = games_[gameID];
  // Example: reads 4 and 5 begin and 5 ends first, so the entry shows 5; read 4 then finds 5 > 4
  // and is refused. A missing game starts at read 0 and is never refused, so a dropped game is
  // added again here.
  if (e.read > read) return std::nullopt;
  // The old entries move into the returned view; a zero lastFetched marks a game never filled.
  RefreshView before{std::move(e.entries), e.lastFetched.IsZero()};
  e = {std::move(entries), now, read};
  return before;
}

void HistoryCache::dropGame(int64_t gameID) {
  std::unique_lock lock(mu_);
  games_.erase(gameID);
}

std::optional<std::vector<HistoryEntryPtr>> HistoryCache::getEntries(int64_t gameID) const {
  std::shared_lock lock(mu_);
  auto it = games_.find(gameID);
  if (it == games_.end()) return std::nullopt;
  // Copies the vector of pointers; the entries themselves are shared.
  return it->second.entries;
}

std::optional<HistoryCache::RefreshView> HistoryCache::snapshotForRefresh(int64_t gameID) const {
  std::shared_lock lock(mu_);
  auto it = games_.find(gameID);
  if (it == games_.end()) return std::nullopt;
  return RefreshView{it->second.entries, it->second.lastFetched.IsZero()};
}

int64_t HistoryCache::findGameByHistoryID(int64_t historyID) const {
  std::shared_lock lock(mu_);
  for (const auto& [gameID, e] : games_) {
    for (const auto& h : e.entries) {
      if (h->history_id() == historyID) return gameID;
    }
  }
  // 0 stands for no cached game holding the history id; the scan is linear over every game.
  return 0;
}

// The value flags a rerun. The first mark adds the row with false and tells the caller to queue a
// request; later marks set the flag and return false.
bool HistoryCache::mark(std::map<int64_t, bool>& table, int64_t gameID) {
  auto it = table.find(gameID);
  if (it != table.end()) {
    it->second = true;
    return false;
  }
  table[gameID] = false;
  return true;
}

// A set flag is cleared and the row kept (run again); otherwise the row goes. A missing row gives
// false.
bool HistoryCache::complete(std::map<int64_t, bool>& table, int64_t gameID) {
  auto it = table.find(gameID);
  if (it != table.end() && it->second) {
    it->second = false;
    return true;
  }
  if (it != table.end()) table.erase(it);
  return false;
}

bool HistoryCache::markInflight(int64_t gameID) {
  std::unique_lock lock(mu_);
  return mark(inflight_, gameID);
}
bool HistoryCache::completeRefresh(int64_t gameID) {
  std::unique_lock lock(mu_);
  return complete(inflight_, gameID);
}
void HistoryCache::resetInflight(int64_t gameID) {
  std::unique_lock lock(mu_);
  inflight_.erase(gameID);
}
bool HistoryCache::isInflight(int64_t gameID) const {
  std::shared_lock lock(mu_);
  return inflight_.contains(gameID);
}
bool HistoryCache::markCatalogInflight(int64_t gameID) {
  std::unique_lock lock(mu_);
  return mark(catalogInflight_, gameID);
}
bool HistoryCache::completeCatalogRefresh(int64_t gameID) {
  std::unique_lock lock(mu_);
  return complete(catalogInflight_, gameID);
}
void HistoryCache::resetCatalogInflight(int64_t gameID) {
  std::unique_lock lock(mu_);
  catalogInflight_.erase(gameID);
}

std::vector<HistoryEntryPtr> historyItemsToProtos(const std::vector<restapi::SaveHistoryItem>& items, Time now) {
  std::vector<HistoryEntryPtr> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    auto e = std::make_shared<client::v2::SaveHistoryEntry>();
    e->set_history_id(it.ID);
    e->set_game_id(it.GameID);
    e->set_save_id(it.SaveID);
    e->set_snapshot_id(it.SnapshotID);
    e->set_save_name(it.SaveName);
    e->set_is_manual(it.IsManual);
    e->set_manifest_json(it.ManifestJSON);
    e->set_archive_size_bytes(it.ArchiveSizeBytes);
    e->set_disk_size_bytes(it.DiskSizeBytes);
    SetTime(it.CreatedAt, e->mutable_created_at());
    // Completion decides first: a completed item is COMPLETED whatever its age.
    if (it.CompletedAt) {
      SetTime(*it.CompletedAt, e->mutable_completed_at());
      e->set_status(client::v2::HISTORY_ENTRY_STATUS_COMPLETED);
    } else if (now.Sub(it.CreatedAt) <= std::chrono::hours(24)) {
      // The age is 24 hours inclusive, so an item exactly 24 hours old is still pending; a
      // creation time in the future also counts as pending.
      e->set_status(client::v2::HISTORY_ENTRY_STATUS_PENDING);
    } else {
      e->set_status(client::v2::HISTORY_ENTRY_STATUS_FAILED);
    }
    e->set_name_extraction_failed(NameExtractionFailed(it.ManifestJSON));
    out.push_back(std::move(e));
  }
  return out;
}

bool HoldsSnapshot(const std::vector<HistoryEntryPtr>& entries, const std::string& saveID,
                   const std::string& snapshotID) {
  return std::ranges::any_of(entries, [&](const HistoryEntryPtr& e) {
    // Pending and failed entries never count, even with a matching snapshot id.
    return e->save_id() == saveID && e->snapshot_id() == snapshotID &&
           e->status() == client::v2::HISTORY_ENTRY_STATUS_COMPLETED;
  });
}

std::vector<std::string> StoredSnapshotIDs(const std::vector<HistoryEntryPtr>& entries, const std::string& saveID) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (e->save_id() == saveID && e->status() == client::v2::HISTORY_ENTRY_STATUS_COMPLETED &&
        !e->snapshot_id().empty() && std::ranges::find(ids, e->snapshot_id()) == ids.end()) {
      // Duplicates are found by a linear search of the result; empty snapshot ids are skipped.
      ids.push_back(e->snapshot_id());
    }
  }
  return ids;
}

std::map<std::string, SaveHistorySummary> SummarizeBySaveID(const std::vector<HistoryEntryPtr>& entries) {
  std::map<std::string, SaveHistorySummary> rows;
  for (const auto& e : entries) {
    // The filter is having completed_at, not the status; saves with no completed entry get no row.
    if (!e->has_completed_at()) continue;
    auto& row = rows[e->save_id()];
    row.SnapshotCount++;
    Time t = TimeOfProto(e->completed_at());
    // Starting from the zero time, this keeps the latest completion of the save.
    if (Later(t, row.LastSnapshotAt)) row.LastSnapshotAt = t;
  }
  return rows;
}

SaveHistorySummary AggregateSummary(const std::map<std::string, SaveHistorySummary>& rows) {
  SaveHistorySummary out;
  for (const auto& [id, r] : rows) {
    out.SnapshotCount += r.SnapshotCount;
    // Empty rows give a count of 0 and the zero time.
    if (Later(r.LastSnapshotAt, out.LastSnapshotAt)) out.LastSnapshotAt = r.LastSnapshotAt;
  }
  return out;
}

bool historyEntryFieldsChanged(const client::v2::SaveHistoryEntry& prev, const client::v2::SaveHistoryEntry& cur) {
  // Name, snapshot id, creation time and status are not compared, so a status change alone is not
  // an update.
  return prev.is_manual() != cur.is_manual() || prev.archive_size_bytes() != cur.archive_size_bytes() ||
         prev.disk_size_bytes() != cur.disk_size_bytes() || prev.manifest_json() != cur.manifest_json() ||
         InstantOf(prev) != InstantOf(cur);
}

HistoryDiff diffHistoryEntries(const std::vector<HistoryEntryPtr>& oldEntries,
                               const std::vector<HistoryEntryPtr>& newEntries) {
  std::map<int64_t, HistoryEntryPtr> before;
  // try_emplace keeps the first entry when the old list repeats an id.
  for (const auto& e : oldEntries) before.try_emplace(e->history_id(), e);
  std::set<int64_t> after;
  HistoryDiff d;
  for (const auto& e : newEntries) {
    after.insert(e->history_id());
    auto it = before.find(e->history_id());
    if (it == before.end()) {
      d.added.push_back(e);
    } else if (historyEntryFieldsChanged(*it->second, *e)) {
      d.updated.push_back(e);
    }
  }
  for (const auto& e : oldEntries) {
    // Removed entries come in old-list order; added and updated ones in new-list order.
    if (!after.contains(e->history_id())) d.removed.push_back(e);
  }
  return d;
}

bool summaryChanged(const std::vector<HistoryEntryPtr>& oldEntries, const std::vector<HistoryEntryPtr>& newEntries) {
  auto o = SummarizeBySaveID(oldEntries);
  auto n = SummarizeBySaveID(newEntries);
  auto oa = AggregateSummary(o), na = AggregateSummary(n);
  // The aggregate check runs first, then the row count, then each row.
  if (oa.SnapshotCount != na.SnapshotCount || !SameInstant(oa.LastSnapshotAt, na.LastSnapshotAt)) return true;
  // With equal sizes and every new id found in the old map, the two maps match.
  if (o.size() != n.size()) return true;
  for (const auto& [id, row] : n) {
    auto it = o.find(id);
    if (it == o.end() || it->second.SnapshotCount != row.SnapshotCount ||
        !SameInstant(it->second.LastSnapshotAt, row.LastSnapshotAt)) {
      return true;
    }
  }
  return false;
}

}  // namespace vn::monitoring
