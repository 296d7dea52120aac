/*
 * Checks the exact JSON bytes of the document and its references. It then drives a Store in a
 * temporary folder through load, save, backup rotation, recovery and cache loading, reading the
 * files back to see what was written. The remembered last-saved copy is what makes unchanged saves
 * skip the write, and several tests watch a "marker" backup to observe that.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "store/files.h"
#include "store/test_util.h"

namespace vn::store {
namespace {

// The exact bytes of FreshDocument, also used as a valid current-version state file.
constexpr char kFresh[] =
    R"({"schema_version":6,"monitored_games":[],"local_locations":[],"ui_preferences":{},)"
    R"("auth_session_state":{},"cache":{"last_checked_times":[]}})";

TEST(DocumentTest, FreshDocumentBytes) {
  auto bytes = MarshalDocument(FreshDocument());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kFresh);
}

TEST(DocumentTest, RecordsEscapingAndTimes) {
  ClientStateDocument doc = FreshDocument();
  MonitoredGame g;
  g.ID = "01J";
  g.GameID = 42;
  g.GameName = "Tom & Jerry <3>";
  // A local location reference writes only kind and uuid, so id 7 reads back as 0.
  g.MonitoredLocationID = {"local", 7, "u-1"};
  g.LayoutRef = {"canonical", 3, 0};
  g.ExpansionOverrides.emplace();  // empty map: left out
  doc.MonitoredGames->push_back(g);
  LocalLocation loc;
  loc.ID = "local:u-1";
  loc.GameID = 42;
  loc.Path.File = "{{home}}/a.sav";
  doc.LocalLocations->push_back(loc);
  // Half a second past the second with a +01:00 offset; it is written as .5+01:00 and must read
  // back equal.
  Time half;
  half.unix_seconds = 1781681416;
  half.nanos = 500000000;
  half.offset_seconds = 3600;
  // A zero Time is written as 0001-01-01T00:00:00Z.
  doc.Cache.LastCheckedTimes->push_back({42, "main", Time{}});
  doc.Cache.LastCheckedTimes->push_back({42, "slot<2>", half});
  doc.AuthSessionState.UserEmail = "a@b.c";
  auto bytes = MarshalDocument(doc);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes,
            R"({"schema_version":6,"monitored_games":[{"id":"01J","game_id":42,)"
            R"("game_name":"Tom \u0026 Jerry \u003c3\u003e","monitored_location_id":{"kind":"local","uuid":"u-1"},)"
            R"("layout_ref":{"kind":"canonical","id":3,"version":0}}],)"
            R"("local_locations":[{"id":"local:u-1","game_id":42,"path":{"file":"{{home}}/a.sav"},)"
            R"("compatible_layout_ids":null}],"ui_preferences":{},"auth_session_state":{"user_email":"a@b.c"},)"
            R"("cache":{"last_checked_times":[{"game_id":42,"save_id":"main","last_check_time":"0001-01-01T00:00:00Z"},)"
            R"({"game_id":42,"save_id":"slot\u003c2\u003e","last_check_time":"2026-06-17T08:30:16.5+01:00"}]}})");

  auto back = UnmarshalDocument(*bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE((*back->MonitoredGames)[0].ExpansionOverrides);  // absent after the round trip
  EXPECT_EQ((*back->MonitoredGames)[0].MonitoredLocationID, (LocationRef{"local", 0, "u-1"}));
  EXPECT_EQ((*back->Cache.LastCheckedTimes)[1], doc.Cache.LastCheckedTimes->at(1));
}

// Each kind writes its own members. Proposal drops version and uuid. A canonical layout keeps its
// version even at 0, while a canonical location drops uuid. An empty reference is null.
TEST(DocumentTest, ReferenceTable) {
  struct Enc {
    LayoutRef layout;
    LocationRef location;
    const char* want_layout;
    const char* want_location;
  } encs[] = {
      {{}, {}, "null", "null"},
      {{"proposal", 3, 9}, {"proposal", 3, "x"}, R"({"kind":"proposal","id":3})", R"({"kind":"proposal","id":3})"},
      {{"canonical", 4, 0}, {"canonical", 4, ""}, R"({"kind":"canonical","id":4,"version":0})",
       R"({"kind":"canonical","id":4})"},
      {{}, {"local", 7, ""}, "null", R"({"kind":"local","uuid":""})"},
  };
  for (const auto& e : encs) {
    EXPECT_EQ(MarshalJSON(e.layout).value(), e.want_layout);
    EXPECT_EQ(MarshalJSON(e.location).value(), e.want_location);
  }

  LocationRef loc{"x", 1, "y"};
  // An empty kind decodes to an empty reference, and so does null with whitespace around it.
  ASSERT_FALSE(UnmarshalJSON(R"({"kind":"","id":5})", &loc));
  EXPECT_EQ(loc, LocationRef{});
  loc = {"x", 1, "y"};
  ASSERT_FALSE(UnmarshalJSON(" \n null \t", &loc));
  EXPECT_EQ(loc, LocationRef{});
  // A local reference read back keeps only kind and uuid.
  ASSERT_FALSE(UnmarshalJSON(R"({"kind":"local","id":7,"uuid":"u"})", &loc));
  EXPECT_EQ(loc, (LocationRef{"local", 0, "u"}));

  LayoutRef layout;
  ASSERT_FALSE(UnmarshalJSON(R"({"kind":"proposal","id":3,"version":9})", &layout));
  EXPECT_EQ(layout, (LayoutRef{"proposal", 3, 0}));
  // An unknown kind for a layout is an error wrapping ErrUnknownRefKind.
  Error err = UnmarshalJSON(R"({"kind":"local","id":1})", &layout);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrUnknownRefKind));
  EXPECT_EQ(err.Text(), R"(store: unknown ref kind: "local")");
  EXPECT_EQ(layout, (LayoutRef{"proposal", 3, 0}));  // left unchanged
  // A bare string is not a reference object, so decoding it is an error.
  EXPECT_TRUE(UnmarshalJSON(R"("canonical")", &layout));

  // Encoding refuses unknown kinds too, and one bad reference fails the whole document.
  auto bad = MarshalJSON(LayoutRef{"local", 1, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(store: unknown ref kind: "local")");
  ClientStateDocument doc = FreshDocument();
  MonitoredGame g;
  g.MonitoredLocationID.Kind = "weird";
  doc.MonitoredGames->push_back(g);
  auto whole = MarshalDocument(doc);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(Is(whole.error(), ErrUnknownRefKind));
}

class StoreTest : public TempDirTest {
 protected:
  // Opens a store in the fixture's temporary folder; a failed Open is reported and gives null.
  std::shared_ptr<StoreIface> OpenStore() {
    auto s = Open(dir_);
    EXPECT_TRUE(s);
    return s.value_or(nullptr);
  }
};

TEST_F(StoreTest, EmptyFolderGivesFreshDocumentAndFirstSaveMakesNoBackup) {
  auto s = OpenStore();
  // With no state.json, Load gives the fresh document and writes nothing.
  LoadResult r = s->Load();
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(r.Doc);
  EXPECT_FALSE(Exists(P("state.json")));
  EXPECT_EQ(*r.Doc, FreshDocument());

  r.Doc->AuthSessionState.UserEmail = "a@b.c";
  // The first save has no earlier file, so no backup is made. The temporary file is gone and the
  // file is private.
  ASSERT_FALSE(s->Save(*r.Doc));
  EXPECT_TRUE(Exists(P("state.json")));
  EXPECT_FALSE(Exists(P("state.json.bak")));
  EXPECT_FALSE(Exists(P("state.json.tmp")));
  EXPECT_EQ(Mode("state.json"), 0600u);
}

TEST_F(StoreTest, IdenticalSaveWritesNothingButTrackedSavesAlwaysWrite) {
  auto s = OpenStore();
  ClientStateDocument doc = *s->Load().Doc;
  doc.AuthSessionState.UserEmail = "one@x";
  ASSERT_FALSE(s->Save(doc));
  doc.AuthSessionState.UserEmail = "two@x";
  // The second save, with a changed e-mail, moves the first file to the backup.
  ASSERT_FALSE(s->Save(doc));
  const std::string bak = Read("state.json.bak");
  EXPECT_NE(bak.find("one@x"), std::string::npos);

  // Replace the backup with a marker: an unchanged save must not touch it.
  Write("state.json.bak", "marker");
  ClientStateDocument same = doc;
  ASSERT_FALSE(s->Save(same));
  EXPECT_EQ(Read("state.json.bak"), "marker");

  // Tracked saves are not written to the file, so the remembered copy, decoded from the written
  // JSON, never has them. A document with tracked saves therefore never equals it, and every save
  // writes.
  same.TrackedSaves.emplace().push_back(TrackedSave{.ID = "t", .GameID = 1});
  ASSERT_FALSE(s->Save(same));
  EXPECT_NE(Read("state.json.bak"), "marker");
  Write("state.json.bak", "marker");
  ASSERT_FALSE(s->Save(same));
  EXPECT_NE(Read("state.json.bak"), "marker");
  EXPECT_EQ(Read("state.json").find("tracked"), std::string::npos);
}

TEST_F(StoreTest, WalkerListReplacesCallerTimes) {
  auto s = OpenStore();
  ClientStateDocument doc = *s->Load().Doc;
  // Save sets the version back to the current one and takes the walker's list over the caller's.
  doc.SchemaVersion = 1;
  doc.AuthSessionState.UserEmail = "e@x";
  doc.Cache.LastCheckedTimes->push_back({1, "caller", Time{}});
  s->RegisterLastCheckTimesWalker([] { return std::vector<LastCheckedTime>{}; });
  ASSERT_FALSE(s->Save(doc));
  EXPECT_EQ(doc.SchemaVersion, 6);  // the caller's document is changed
  EXPECT_TRUE(doc.Cache.LastCheckedTimes->empty());
  EXPECT_NE(Read("state.json").find(R"("last_checked_times":[])"), std::string::npos);

  // Registering again replaces the walker, and its list is used for any document saved after that.
  s->RegisterLastCheckTimesWalker([] { return std::vector<LastCheckedTime>{{9, "w", Time{}}}; });
  ClientStateDocument other = FreshDocument();
  ASSERT_FALSE(s->Save(other));
  EXPECT_NE(Read("state.json").find(R"("save_id":"w")"), std::string::npos);
}

TEST_F(StoreTest, SaveForcesPrivateModes) {
  Write("state.json", kFresh);  // 0644
  Write("state.json.bak", "{}");
  Write("state.json.tmp", "junk");
  auto s = OpenStore();
  ClientStateDocument doc = *s->Load().Doc;
  doc.AuthSessionState.UserEmail = "x@y";
  // Saving rewrites both files as 0600 and removes the left-over tmp file, and the backup holds
  // the previous bytes.
  ASSERT_FALSE(s->Save(doc));
  EXPECT_EQ(Mode("state.json"), 0600u);
  EXPECT_EQ(Mode("state.json.bak"), 0600u);
  EXPECT_FALSE(Exists(P("state.json.tmp")));
  EXPECT_EQ(Read("state.json.bak"), kFresh);
}

TEST_F(StoreTest, AtomicWriteWrapsTheFailedStep) {
  // A folder in the file's place makes the rename fail; the move's own step is named in the chain.
  ASSERT_FALSE(MkdirAll(P("state.json/inside"), 0700));
  Error err = atomicWriteBytes(P("state.json"), "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rename tmp to dest: rename: rename " + P("state.json.tmp") + " " + P("state.json") + ": ",
                             0),
            0u)
      << err.Text();
  // Any of three errnos for renaming a file onto a non-empty folder is accepted.
  EXPECT_TRUE(Is(err, EISDIR) || Is(err, ENOTEMPTY) || Is(err, EEXIST)) << err.Text();
}

TEST_F(StoreTest, DamagedWithoutBackup) {
  // An unparsable file with no backup gives no document, and ErrNoBackup carrying the parse cause.
  Write("state.json", "{");
  auto s = OpenStore();
  LoadResult r = s->Load();
  EXPECT_FALSE(r.Doc);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Is(r.Err, ErrNoBackup));
  EXPECT_EQ(r.Err.Text().rfind("state.json is corrupt and no backup is available: no backup: parse state.json: ", 0),
            0u)
      << r.Err.Text();
}

TEST_F(StoreTest, DamagedWithVersion5Backup) {
  // The backup is at version 5. It is migrated, its tracked saves are dropped and its "tracking"
  // status is kept. The result is rewritten as state.json while the backup itself stays as it was.
  const std::string v5 =
      R"({"schema_version":5,"monitored_games":[{"id":"g","game_id":3,"status":"tracking"}],)"
      R"("tracked_saves":[{"id":"t","game_id":3}],"auth_session_state":{"user_email":"u@x"}})";
  Write("state.json", "not json");
  Write("state.json.bak", v5);
  auto s = OpenStore();
  LoadResult r = s->Load();
  ASSERT_TRUE(r.Doc);
  EXPECT_TRUE(Is(r.Err, ErrCorruptState));
  EXPECT_EQ(r.Err.Text(), "state.json is corrupt; recovered from backup");
  EXPECT_EQ(r.Doc->SchemaVersion, 6);
  ASSERT_EQ(r.Doc->MonitoredGames->size(), 1u);
  EXPECT_FALSE(r.Doc->TrackedSaves);
  EXPECT_EQ(r.Doc->AuthSessionState.UserEmail, "u@x");
  EXPECT_EQ(Read("state.json"),
            R"({"schema_version":6,"monitored_games":[{"id":"g","game_id":3,"monitored_location_id":null,)"
            R"("layout_ref":null,"status":"tracking"}],"local_locations":[],"ui_preferences":{},)"
            R"("auth_session_state":{"user_email":"u@x"},"cache":{"last_checked_times":[]}})");
  EXPECT_EQ(Read("state.json.bak"), v5);
  EXPECT_EQ(Mode("state.json"), 0600u);

  // The recovered document is remembered: saving it unchanged writes nothing.
  Write("state.json.bak", "marker");
  ASSERT_FALSE(s->Save(*r.Doc));
  EXPECT_EQ(Read("state.json.bak"), "marker");
}

TEST_F(StoreTest, BackupAlsoCorrupt) {
  // Both files are unparsable: the error names the backup failure and the original parse failure.
  Write("state.json", "{");
  Write("state.json.bak", "[");
  LoadResult r = OpenStore()->Load();
  EXPECT_FALSE(r.Doc);
  EXPECT_EQ(r.Err.Text().rfind("store: backup is also corrupt: ", 0), 0u) << r.Err.Text();
  EXPECT_NE(r.Err.Text().find("(original state: parse state.json: "), std::string::npos);
}

TEST_F(StoreTest, FutureSchemaIsRefusedWithoutRecovery) {
  // A newer schema fails migration, not decoding, so the backup is not used and the file is left
  // alone.
  Write("state.json", R"({"schema_version":7})");
  Write("state.json.bak", kFresh);
  LoadResult r = OpenStore()->Load();
  EXPECT_FALSE(r.Doc);
  EXPECT_TRUE(Is(r.Err, ErrFutureSchema));
  EXPECT_EQ(r.Err.Text(),
            "store: migrate: store: persisted schema_version is newer than supported; upgrade the client: "
            "got 7, max supported 6");
  EXPECT_EQ(Read("state.json"), R"({"schema_version":7})");
}

TEST_F(StoreTest, UnreadableStateIsReturnedNotReplaced) {
  // A folder in place of the file: reading fails with EISDIR, which says nothing about content.
  ASSERT_FALSE(MkdirAll(P("state.json"), 0700));
  Write("state.json.bak", kFresh);
  LoadResult r = OpenStore()->Load();
  EXPECT_FALSE(r.Doc);
  // The read error is returned as it is, and the folder is not replaced from the backup.
  EXPECT_TRUE(Is(r.Err, EISDIR));
  EXPECT_FALSE(Is(r.Err, ErrCorruptState));
  EXPECT_EQ(r.Err.Text().rfind("store: read state.json: ", 0), 0u) << r.Err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(P("state.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StoreTest, DamagedLayoutCacheKeepsDocument) {
  Write("state.json", kFresh);
  // The layout cache is read first, and its failure returns before the location cache is read.
  Write("layout_cache.json", "{");
  Write("location_cache.json", "{");
  auto s = OpenStore();
  LoadResult r = s->Load();
  ASSERT_TRUE(r.Doc);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text().rfind("store: load layout cache: parse layout cache: ", 0), 0u) << r.Err.Text();
  EXPECT_EQ(r.Err.Text().find("location"), std::string::npos);  // not read

  // The failed cache was not marked loaded, so the next Load reads it again, now valid, and goes
  // on to the location cache.
  Write("layout_cache.json", R"({"schema_version":2,"entries":[]})");
  r = s->Load();
  ASSERT_TRUE(r.Doc);
  EXPECT_EQ(r.Err.Text().rfind("store: load location cache: parse location cache: ", 0), 0u) << r.Err.Text();
}

TEST_F(StoreTest, LaterLoadsKeepCacheEntriesNotYetSaved) {
  Write("state.json", kFresh);
  auto s = OpenStore();
  ASSERT_TRUE(s->Load().Doc);
  // The first Load marked both caches loaded, so the second does not read them again and the
  // unsaved entry stays.
  s->LayoutCache()->Put({"canonical", 5, 1}, "{}");
  ASSERT_TRUE(s->Load().Doc);  // every writer of the document loads it again
  EXPECT_EQ(s->LayoutCache()->Get({"canonical", 5, 1}), std::optional<std::string>("{}"));
}

TEST_F(StoreTest, Version6TrackedSavesAreKeptInMemory) {
  // A current-version file runs no migration step, so its tracked saves stay in memory although
  // Save does not write them.
  Write("state.json", R"({"schema_version":6,"tracked_saves":[{"id":"t","game_id":1,"save_id":"s"}]})");
  LoadResult r = OpenStore()->Load();
  ASSERT_FALSE(r.Err);
  ASSERT_TRUE(r.Doc->TrackedSaves);
  EXPECT_EQ(r.Doc->TrackedSaves->size(), 1u);
  EXPECT_TRUE(r.Doc->LocalLocations);  // absent lists are filled
}

}  // namespace
}  // namespace vn::store
