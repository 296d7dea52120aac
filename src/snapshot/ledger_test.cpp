#include "snapshot/ledger.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vn::snapshot {
namespace {

using Ids = std::vector<std::string>;

// What one session stored is not known to the next (another account may sign in next), and an
// upload under way when the session ends marks nothing stored for the next one, even when the next
// hands the same content again before it ends.
TEST(UploadLedgerTest, WhatASessionStoredEndsWithIt) {
  UploadLedger ledger;
  std::vector<std::pair<std::string, UploadEnd>> told;
  ledger.SetWatcher([&](const UploadLedger::Ending& e) { told.emplace_back(e.snapshot_id, e.end); });
  ledger.Handed(7, "main", "a");
  ledger.Ended(7, "main", "a", UploadEnd::kStored);
  ledger.Handed(7, "main", "b");
  ledger.Handed(7, "other", "c");
  ASSERT_EQ(ledger.Of(7, "main").stored, "a");

  ledger.EndSession();
  EXPECT_EQ(ledger.Of(7, "main").stored, "");
  EXPECT_EQ(ledger.Of(7, "main").in_flight, Ids{});
  EXPECT_EQ(ledger.Of(7, "other").in_flight, Ids{});

  ledger.Handed(7, "main", "b");  // the next session's archive of the same content
  ledger.Ended(7, "main", "b", UploadEnd::kStored);  // the earlier one, uploaded first
  ledger.Ended(7, "other", "c", UploadEnd::kStored);
  EXPECT_EQ(ledger.Of(7, "main").stored, "");
  EXPECT_EQ(ledger.Of(7, "main").in_flight, Ids{"b"});
  EXPECT_EQ(ledger.Of(7, "other").stored, "");
  ledger.Ended(7, "main", "b", UploadEnd::kStored);
  EXPECT_EQ(ledger.Of(7, "main").stored, "b");
  EXPECT_EQ(ledger.Of(7, "main").in_flight, Ids{});
  // The watcher hears of every end, whichever session handed it.
  EXPECT_EQ(told.size(), 4u);
}

// A read of a game's history, begun at a mark, forgets each save's stored snapshot that no
// completed entry holds, but not what the read may have missed: an archive of the save on its way,
// or one stored after the mark.
TEST(UploadLedgerTest, AReadForgetsWhatItShowsGoneAndNothingItMayHaveMissed) {
  UploadLedger ledger;
  auto store = [&](int64_t game, const std::string& save, const std::string& id) {
    ledger.Handed(game, save, id);
    ledger.Ended(game, save, id, UploadEnd::kStored);
  };
  for (const char* save : {"held", "deleted", "travelling", "restored"}) store(7, save, "a");
  store(8, "deleted", "a");                // another game's
  ledger.Handed(7, "travelling", "x");     // on its way
  const uint64_t mark = ledger.Mark();
  EXPECT_TRUE(ledger.SettledSince(7, "deleted", mark));
  EXPECT_FALSE(ledger.SettledSince(7, "travelling", mark));
  store(7, "restored", "b");               // stored while the read ran
  EXPECT_FALSE(ledger.SettledSince(7, "restored", mark));
  EXPECT_TRUE(ledger.SettledSince(7, "unknown", mark));

  const std::set<std::pair<std::string, std::string>> completed = {{"held", "a"}};
  ledger.ForgetUnheld(7, [&](const std::string& save, const std::string& id) { return completed.contains({save, id}); },
                      mark);
  EXPECT_EQ(ledger.Of(7, "held").stored, "a");
  EXPECT_EQ(ledger.Of(7, "deleted").stored, "");
  EXPECT_EQ(ledger.Of(7, "travelling").stored, "a");
  EXPECT_EQ(ledger.Of(7, "restored").stored, "b");
  EXPECT_EQ(ledger.Of(8, "deleted").stored, "a");
}

}  // namespace
}  // namespace vn::snapshot
