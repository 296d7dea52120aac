// The cloud save history of every monitored game as the engine caches it: protocol entries in the
// backend's order, the per-save summaries shown in views, the comparison of two lists that turns a
// refresh into client events, and the in-flight tables of the refresh queue. Reads of one game's
// history may run side by side (the refresh queue's and a manual snapshot's own): each is numbered
// as it begins, and the cache shows the one begun last that has ended.
//
// The cache's lock is innermost: it may be taken under the engine's lock, and nothing is called
// while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "restapi/restapi.h"

namespace vn::client::v2 {
class SaveHistoryEntry;
}

namespace vn::monitoring {

using HistoryEntryPtr = std::shared_ptr<const client::v2::SaveHistoryEntry>;

struct SaveHistorySummary {
  int32_t SnapshotCount = 0;
  Time LastSnapshotAt;  // the zero time when there is none
};

class HistoryCache {
 public:
  // `now` dates refreshes (Time::Now when empty).
  explicit HistoryCache(std::function<Time()> now = {});

  void addEmpty(int64_t gameID);
  void replace(int64_t gameID, std::vector<HistoryEntryPtr> entries);
  void dropGame(int64_t gameID);
  std::optional<std::vector<HistoryEntryPtr>> getEntries(int64_t gameID) const;
  struct RefreshView {
    std::vector<HistoryEntryPtr> entries;
    bool neverFilled = false;
  };
  std::optional<RefreshView> snapshotForRefresh(int64_t gameID) const;
  // The number of a read of the backend that begins now; later reads get larger ones.
  uint64_t beginRead();
  // What the read numbered `read` found takes the place of the game's entries, and the view it
  // replaced is returned (never filled when the game had none); nothing changes, and nullopt comes
  // back, when the cache shows a read begun after it.
  std::optional<RefreshView> replaceWithRead(int64_t gameID, std::vector<HistoryEntryPtr> entries, uint64_t read);
  int64_t findGameByHistoryID(int64_t historyID) const;

  // History refreshes: true when the caller must queue a request (no row yet); otherwise the
  // queued or running refresh is asked to run once more.
  bool markInflight(int64_t gameID);
  // True when a rerun was asked for (the row stays); otherwise the row goes.
  bool completeRefresh(int64_t gameID);
  void resetInflight(int64_t gameID);
  bool isInflight(int64_t gameID) const;
  bool markCatalogInflight(int64_t gameID);
  bool completeCatalogRefresh(int64_t gameID);
  void resetCatalogInflight(int64_t gameID);

 private:
  struct Entry {
    std::vector<HistoryEntryPtr> entries;
    Time lastFetched;
    uint64_t read = 0;  // the number of the read it shows
  };
  static bool mark(std::map<int64_t, bool>& table, int64_t gameID);
  static bool complete(std::map<int64_t, bool>& table, int64_t gameID);

  std::function<Time()> now_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, Entry> games_;
  std::map<int64_t, bool> inflight_;
  std::map<int64_t, bool> catalogInflight_;
  uint64_t reads_ = 0;  // reads begun
};

// One entry per backend item, in order; `now` decides whether an unfinished item is still pending
// (at most 24 hours old) or failed.
std::vector<HistoryEntryPtr> historyItemsToProtos(const std::vector<restapi::SaveHistoryItem>& items, Time now);
// Whether a completed entry of the save holds the snapshot.
bool HoldsSnapshot(const std::vector<HistoryEntryPtr>& entries, const std::string& saveID,
                   const std::string& snapshotID);
// The snapshot ids that completed entries of the save hold, each once, in the entries' order.
std::vector<std::string> StoredSnapshotIDs(const std::vector<HistoryEntryPtr>& entries, const std::string& saveID);
std::map<std::string, SaveHistorySummary> SummarizeBySaveID(const std::vector<HistoryEntryPtr>& entries);
SaveHistorySummary AggregateSummary(const std::map<std::string, SaveHistorySummary>& rows);

struct HistoryDiff {
  std::vector<HistoryEntryPtr> added, updated, removed;
};
HistoryDiff diffHistoryEntries(const std::vector<HistoryEntryPtr>& oldEntries,
                               const std::vector<HistoryEntryPtr>& newEntries);
bool historyEntryFieldsChanged(const client::v2::SaveHistoryEntry& prev, const client::v2::SaveHistoryEntry& cur);
bool summaryChanged(const std::vector<HistoryEntryPtr>& oldEntries, const std::vector<HistoryEntryPtr>& newEntries);

}  // namespace vn::monitoring
