/*
 * Table-driven tests of the entry conversion, the diff and summary comparison, the per-save
 * summaries, the cache's fill rules and the in-flight rows. All times are fixed against kNow, so
 * status ages do not depend on the wall clock.
 */
#include <gtest/gtest.h>

#include "monitoring/history.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring {
namespace {

using client::v2::HistoryEntryStatus;

// A default item is created 20000 s before this and completed 10000 s before.
const Time kNow{1700000000, 0, 0};

// The snapshot id is derived from the history id; passing nullopt leaves the item unfinished,
// which at its default age of about 5.6 hours converts as pending.
restapi::SaveHistoryItem Item(int64_t id, std::string save, std::optional<int64_t> completedAt = 1699990000) {
  restapi::SaveHistoryItem it;
  it.ID = id;
  it.GameID = 10;
  it.SaveID = std::move(save);
  it.SnapshotID = "snap" + std::to_string(id);
  it.SaveName = "Slot";
  it.ArchiveSizeBytes = 100;
  it.DiskSizeBytes = 200;
  it.CreatedAt = Time{1699980000, 0, 0};
  if (completedAt) it.CompletedAt = Time{*completedAt, 0, 0};
  return it;
}

std::vector<HistoryEntryPtr> Convert(const std::vector<restapi::SaveHistoryItem>& items) {
  return historyItemsToProtos(items, kNow);
}

std::vector<int64_t> IDs(const std::vector<HistoryEntryPtr>& es) {
  std::vector<int64_t> out;
  for (const auto& e : es) out.push_back(e->history_id());
  return out;
}

TEST(HistoryTest, ConversionStatusAndManifestFlag) {
  struct Case {
    const char* name;
    std::function<void(restapi::SaveHistoryItem&)> edit;
    HistoryEntryStatus status;
    bool nameFailed;
  };
  // The 24-hour case checks the inclusive bound, and the text flag checks that only a JSON boolean
  // sets the flag.
  std::vector<Case> cases = {
      {"completed", [](auto&) {}, client::v2::HISTORY_ENTRY_STATUS_COMPLETED, false},
      {"23 hours old", [](auto& it) { it.CompletedAt.reset(); it.CreatedAt = kNow.Add(-std::chrono::hours(23)); },
       client::v2::HISTORY_ENTRY_STATUS_PENDING, false},
      {"exactly 24 hours old", [](auto& it) { it.CompletedAt.reset(); it.CreatedAt = kNow.Add(-std::chrono::hours(24)); },
       client::v2::HISTORY_ENTRY_STATUS_PENDING, false},
      {"25 hours old", [](auto& it) { it.CompletedAt.reset(); it.CreatedAt = kNow.Add(-std::chrono::hours(25)); },
       client::v2::HISTORY_ENTRY_STATUS_FAILED, false},
      {"manifest flag", [](auto& it) { it.ManifestJSON = R"({"name_extraction_failed":true})"; },
       client::v2::HISTORY_ENTRY_STATUS_COMPLETED, true},
      {"manifest flag as text", [](auto& it) { it.ManifestJSON = R"({"name_extraction_failed":"true"})"; },
       client::v2::HISTORY_ENTRY_STATUS_COMPLETED, false},
      {"manifest not JSON", [](auto& it) { it.ManifestJSON = "{"; }, client::v2::HISTORY_ENTRY_STATUS_COMPLETED, false},
  };
  for (const auto& c : cases) {
    auto it = Item(1, "main");
    c.edit(it);
    auto e = Convert({it}).at(0);
    EXPECT_EQ(e->status(), c.status) << c.name;
    EXPECT_EQ(e->name_extraction_failed(), c.nameFailed) << c.name;
    EXPECT_EQ(e->manifest_json(), it.ManifestJSON) << c.name;
    EXPECT_EQ(e->has_completed_at(), it.CompletedAt.has_value()) << c.name;
  }
}

TEST(HistoryTest, DiffAndSummaryChange) {
  // Item 1 is completed for save a, item 2 pending for save a, and item 3 completed for save b.
  auto base = std::vector<restapi::SaveHistoryItem>{Item(1, "a"), Item(2, "a", std::nullopt), Item(3, "b")};
  struct Case {
    const char* name;
    std::function<void(std::vector<restapi::SaveHistoryItem>&)> edit;
    std::vector<int64_t> added, updated, removed;
    bool summary;
  };
  // Pending additions and field-only changes leave the summary alone, since only completion
  // instants and counts feed it. In the 30-hour case item 2 converts as failed, yet nothing is
  // compared as changed.
  std::vector<Case> cases = {
      {"same list", [](auto&) {}, {}, {}, {}, false},
      {"new completed entry", [](auto& v) { v.insert(v.begin(), Item(4, "b", 1699995000)); }, {4}, {}, {}, true},
      {"new pending entry", [](auto& v) { v.push_back(Item(5, "a", std::nullopt)); }, {5}, {}, {}, false},
      {"pending completes", [](auto& v) { v[1].CompletedAt = Time{1699991000, 0, 0}; }, {}, {2}, {}, true},
      {"size changes", [](auto& v) { v[2].DiskSizeBytes = 7; }, {}, {3}, {}, false},
      {"manifest changes", [](auto& v) { v[0].ManifestJSON = "{}"; }, {}, {1}, {}, false},
      {"manual flag changes", [](auto& v) { v[0].IsManual = true; }, {}, {1}, {}, false},
      {"name, snapshot and creation are not compared",
       [](auto& v) {
         v[0].SaveName = "other";
         v[0].SnapshotID = "other";
         v[0].CreatedAt = Time{1, 0, 0};
       },
       {}, {}, {}, false},
      {"status alone is not compared", [](auto& v) { v[1].CreatedAt = kNow.Add(-std::chrono::hours(30)); }, {}, {}, {},
       false},
      {"completed entry removed", [](auto& v) { v.erase(v.begin()); }, {}, {}, {1}, true},
      {"last entry of a save removed", [](auto& v) { v.pop_back(); }, {}, {}, {3}, true},
      {"completion time moves", [](auto& v) { v[2].CompletedAt = Time{1699999999, 0, 0}; }, {}, {3}, {}, true},
  };
  // Converted once; each case edits its own copy of base.
  auto before = Convert(base);
  for (const auto& c : cases) {
    auto items = base;
    c.edit(items);
    auto after = Convert(items);
    HistoryDiff d = diffHistoryEntries(before, after);
    EXPECT_EQ(IDs(d.added), c.added) << c.name;
    EXPECT_EQ(IDs(d.updated), c.updated) << c.name;
    EXPECT_EQ(IDs(d.removed), c.removed) << c.name;
    EXPECT_EQ(summaryChanged(before, after), c.summary) << c.name;
  }
}

TEST(HistoryTest, SummariesCountCompletedEntriesOnly) {
  // Save c has only a pending entry, so it gets no row; a completes at 100 and 300, and b at 200.
  auto rows = SummarizeBySaveID(Convert({Item(1, "a", 100), Item(2, "a", 300), Item(3, "a", std::nullopt),
                                         Item(4, "b", 200), Item(5, "c", std::nullopt)}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["a"].SnapshotCount, 2);
  EXPECT_EQ(rows["a"].LastSnapshotAt.unix_seconds, 300);
  auto all = AggregateSummary(rows);
  EXPECT_EQ(all.SnapshotCount, 3);
  EXPECT_EQ(all.LastSnapshotAt.unix_seconds, 300);
  // An empty map keeps the zero time.
  EXPECT_TRUE(AggregateSummary({}).LastSnapshotAt.IsZero());
}

TEST(HistoryTest, CacheEntriesAndInflightRows) {
  // A fixed clock, so the fill time is never zero.
  HistoryCache c([] { return kNow; });
  EXPECT_FALSE(c.snapshotForRefresh(1));
  c.addEmpty(1);
  EXPECT_TRUE(c.snapshotForRefresh(1)->neverFilled);
  c.replace(1, Convert({Item(7, "a")}));
  // addEmpty does not reset the entry that replace filled.
  c.addEmpty(1);  // a filled entry stays as it is
  auto v = c.snapshotForRefresh(1);
  EXPECT_FALSE(v->neverFilled);
  EXPECT_EQ(IDs(v->entries), std::vector<int64_t>{7});
  EXPECT_EQ(c.findGameByHistoryID(7), 1);
  EXPECT_EQ(c.findGameByHistoryID(8), 0);
  c.dropGame(1);
  EXPECT_FALSE(c.getEntries(1));

  // Trace: the first mark adds the row; the next two only flag a rerun, so the first complete
  // keeps the row and the second removes it.
  EXPECT_TRUE(c.markInflight(5));
  EXPECT_FALSE(c.markInflight(5));
  EXPECT_FALSE(c.markInflight(5));
  EXPECT_TRUE(c.markCatalogInflight(5));  // the two kinds are independent
  EXPECT_TRUE(c.completeRefresh(5));
  EXPECT_FALSE(c.completeRefresh(5));
  EXPECT_TRUE(c.markInflight(5));
  // reset drops the row, so the next mark queues again.
  c.resetInflight(5);
  EXPECT_TRUE(c.markInflight(5));
}

}  // namespace
}  // namespace vn::monitoring
