/*
 * Tests the migration path in the order the store uses it, pinning the step table, what each step
 * changes, and which versions and value types are refused.
 */
#include "store/migrate.h"

#include <gtest/gtest.h>

namespace vn::store {
namespace {

// Decodes, migrates and builds the document, stopping at the first failure.
Result<ClientStateDocument> Migrate(const std::string& text) {
  auto s = decodeLoadable(text);
  if (!s) return Fail(s.error());
  if (Error err = migrateLoadable(&*s)) return Fail(err);
  return docFromLoadable(std::move(*s));
}

// Versions 0 to 5 each need a step; a gap would make migrateLoadable fail part-way through.
TEST(MigrateTest, TableHasExactlySixSteps) {
  const auto& table = migrationsLoadable();
  ASSERT_EQ(table.size(), 6u);
  for (int v = 0; v < 6; v++) EXPECT_TRUE(table.count(v)) << v;
}

TEST(MigrateTest, VersionZeroRunsEveryStep) {
  // No schema_version means 0, so all six steps run.
  auto doc = Migrate(R"({"save_locators":[{"id":"l","game_id":1}],"cache":{}})");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->SchemaVersion, 6);
  EXPECT_TRUE(doc->MonitoredGames && doc->MonitoredGames->empty());
  EXPECT_TRUE(doc->LocalLocations && doc->LocalLocations->empty());
  EXPECT_FALSE(doc->TrackedSaves);  // made from the locator, then dropped by the last step
  EXPECT_TRUE(doc->Cache.LastCheckedTimes && doc->Cache.LastCheckedTimes->empty());
}

// Only step 1 runs. Game 7 keeps config "a" and drops "b", and the reference fields a config never
// had stay at their defaults.
TEST(MigrateTest, VersionOneConfigsBecomeGames) {
  auto s = decodeLoadable(
      R"({"schema_version":1,"monitored_game_configs":[)"
      R"({"id":"a","game_id":7,"game_name":"A","monitored_location":"/x","debounce_seconds":4},)"
      R"({"id":"b","game_id":7,"game_name":"B"},{"id":"c","game_id":9}],)"
      R"("save_locators":[{"id":"l","game_id":7,"save_id":"s","last_seen_mtime":"2020-01-02T03:04:05Z"}]})");
  ASSERT_TRUE(s);
  ASSERT_FALSE(migrationsLoadable().at(1)(&*s));
  ASSERT_EQ(s->MonitoredGames->size(), 2u);
  const MonitoredGame& a = (*s->MonitoredGames)[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.GameID, 7);
  EXPECT_EQ(a.GameName, "A");
  EXPECT_EQ(a.DebounceSeconds, 4);
  EXPECT_EQ(a.MonitoredLocationID, LocationRef{});
  EXPECT_EQ(a.LayoutRef, LayoutRef{});
  EXPECT_EQ(a.MonitoredPath, "");
  EXPECT_EQ((*s->MonitoredGames)[1].GameID, 9);
  ASSERT_EQ(s->TrackedSaves->size(), 1u);
  EXPECT_EQ((*s->TrackedSaves)[0].SaveID, "s");
  EXPECT_TRUE((*s->TrackedSaves)[0].LastSeenMtime);
}

// Clearing is exact and case-sensitive, so "Pinned" stays while "pinned" and "diverged" become
// empty.
TEST(MigrateTest, VersionFourClearsLegacyStatuses) {
  auto doc = Migrate(
      R"({"schema_version":4,"monitored_games":[{"id":"1","status":"pinned"},)"
      R"({"id":"2","status":"tracking"},{"id":"3","status":"Pinned"},{"id":"4","status":"diverged"}]})");
  ASSERT_TRUE(doc);
  const char* want[] = {"", "tracking", "Pinned", ""};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ((*doc->MonitoredGames)[i].Status, want[i]);
}

TEST(MigrateTest, Version5DropsTrackedSaves) {
  auto doc = Migrate(R"({"schema_version":5,"tracked_saves":[{"id":"t"}]})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->TrackedSaves);
}

TEST(MigrateTest, RefusedVersions) {
  // 7 is above the current version, and -1 is below every key of the table.
  auto future = Migrate(R"({"schema_version":7})");
  ASSERT_FALSE(future);
  EXPECT_TRUE(Is(future.error(), ErrFutureSchema));
  EXPECT_EQ(future.error().Text(),
            "store: persisted schema_version is newer than supported; upgrade the client: got 7, max supported 6");
  auto negative = Migrate(R"({"schema_version":-1})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "store: no migration from version -1");
}

TEST(MigrateTest, WrongTypesFailTheDecode) {
  // A string or a fractional number for an int fails, as does a layout_ref of kind "local". A
  // differently cased name, unknown members and any ui_preferences object are accepted.
  EXPECT_FALSE(decodeLoadable(R"({"schema_version":"6"})"));
  EXPECT_FALSE(decodeLoadable(R"({"schema_version":6.5})"));
  EXPECT_FALSE(decodeLoadable(R"({"monitored_games":[{"layout_ref":{"kind":"local","id":1}}]})"));
  EXPECT_TRUE(decodeLoadable(R"({"Schema_Version":6,"ui_preferences":{"theme":"dark"},"unknown":[1]})"));
}

}  // namespace
}  // namespace vn::store
