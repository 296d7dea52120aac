/*
 * Tests the layout-body upgrade and the two on-disk caches, each cache test running in a temporary
 * directory from TempDirTest. A table pins how upgradeLayoutBody rewrites legacy filter keys and
 * when it must return its input untouched. The cache tests follow one path: Put into memory, Save
 * to a sorted, compact JSON file with a .bak copy of the previous content, then load it back.
 * Along that path they check the schema-version gates, which entries are dropped or rewritten, and
 * what a refused file does to the entries already held. Every cache takes Fixed as its clock, so
 * the cached_at strings are predictable.
 */
#include <gtest/gtest.h>

#include "store/layout_cache.h"
#include "store/location_cache.h"
#include "store/test_util.h"

namespace vn::store {
namespace {

// Passed as a plain function to be the cache clock; every expected cached_at string below comes
// from this one instant.
Time Fixed() {
  Time t;
  t.unix_seconds = 1781681416;
  t.offset_seconds = 7200;  // stamped in UTC whatever the zone
  return t;
}

TEST(UpgradeBodyTest, Table) {
  // The rows show the rewrites. glob becomes include. A regex string becomes include plus
  // regex:true, and it wins over glob. except strings join as (a|b) into exclude with regex:true,
  // while a lone string stays bare. Non-strings are dropped, and an existing regex:false survives.
  // An except holding no strings vanishes. Numbers are re-rendered, so 1.50 becomes 1.5, and '<'
  // is escaped.
  struct Case {
    const char* in;
    const char* out;  // nullptr: unchanged, byte for byte
  } cases[] = {
      {R"({"payload":[{"glob":"*.sav","z":1}]})", R"({"payload":[{"include":"*.sav","z":1}]})"},
      {R"({"regex":"^a$"})", R"({"include":"^a$","regex":true})"},
      {R"({"glob":"g","regex":"r"})", R"({"include":"r","regex":true})"},
      {R"({"except":["a","b"]})", R"j({"exclude":"(a|b)","regex":true})j"},
      {R"({"except":["a",3],"regex":false})", R"({"exclude":"a","regex":false})"},
      {R"({"except":[]})", R"({})"},
      {R"({"except":[1,true]})", R"({})"},
      {R"({"glob":"x","n":[1e21,1e-7,100,1.50,12345678901234567890]})",
       R"({"include":"x","n":[1e+21,1e-7,100,1.5,12345678901234567000]})"},
      {R"({"glob":"a<b"})", R"({"include":"a\u003cb"})"},
      {R"({"glob":5,"regex":true,"except":"x"})", nullptr},
      {"{ \"include\" : \"x\" }", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto up = upgradeLayoutBody(c.in);
    ASSERT_TRUE(up) << up.error().Text();
    // Changed is false exactly for the nullptr rows, and then Body must be the input itself,
    // whitespace included, not a re-serialisation.
    EXPECT_EQ(up->Changed, c.out != nullptr);
    EXPECT_EQ(up->Body, c.out ? c.out : c.in);
  }
  // Unparseable input is an error, not an unchanged body; only the message prefix is pinned.
  auto bad = upgradeLayoutBody("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("upgrade layout body: ", 0), 0u);
}

using LayoutCacheTest = TempDirTest;

// The third LayoutRef member is a version: Put with 3 and Get with 5 or 0 hit the same entry, so
// lookups key on kind and id alone. Get returns a copy, so assigning to it leaves the stored body
// intact.
TEST_F(LayoutCacheTest, PutGetIgnoresVersionAndCopies) {
  LayoutCache c(P("layout_cache.json"), Fixed);
  c.Put({"canonical", 5, 3}, R"({"discover":"singleton"})");
  auto got = c.Get({"canonical", 5, 5});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"discover":"singleton"})");
  got->assign("changed");
  EXPECT_EQ(*c.Get({"canonical", 5, 0}), R"({"discover":"singleton"})");
  EXPECT_FALSE(c.Get({"proposal", 5, 0}));
  EXPECT_FALSE(Exists(P("layout_cache.json")));  // Put writes nothing
}

// An empty cache still saves a full document. Entries come out sorted by kind then id, whatever
// the Put order. Bodies are re-emitted compact with <, & and > escaped, the file gets mode 0600,
// and .bak holds what the file contained before this save.
TEST_F(LayoutCacheTest, SaveSortsAndCompacts) {
  LayoutCache c(P("layout_cache.json"), Fixed);
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(Read("layout_cache.json"), R"({"schema_version":2,"entries":[]})");
  c.Put({"proposal", 1, 0}, "{ \"a\" : \"<&>\" }");
  c.Put({"canonical", 9, 0}, "[1]");
  c.Put({"canonical", 2, 0}, "{}");
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(Read("layout_cache.json"),
            R"({"schema_version":2,"entries":[)"
            R"({"kind":"canonical","id":2,"body":{},"cached_at":"2026-06-17T07:30:16Z"},)"
            R"({"kind":"canonical","id":9,"body":[1],"cached_at":"2026-06-17T07:30:16Z"},)"
            R"({"kind":"proposal","id":1,"body":{"a":"\u003c\u0026\u003e"},"cached_at":"2026-06-17T07:30:16Z"}]})");
  EXPECT_EQ(Mode("layout_cache.json"), 0600u);
  EXPECT_EQ(Read("layout_cache.json.bak"), R"({"schema_version":2,"entries":[]})");

  // An empty body is not valid JSON, so marshalling fails and Save reports it under the nested
  // prefixes shown.
  c.Put({"proposal", 3, 0}, "");
  Error err = c.Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("write layout cache: atomic write: marshal: ", 0), 0u) << err.Text();
}

// load rewrites the path it is given, not the constructor's. In a version 1 file, bodies go
// through upgradeLayoutBody and entries with an empty kind or a zero id are dropped. The original
// text goes to .bak, and the file is rewritten as version 2 with cached_at preserved.
TEST_F(LayoutCacheTest, Version1FileIsUpgradedAndRewritten) {
  const std::string v1 =
      R"({"schema_version":1,"entries":[{"kind":"canonical","id":4,"body":{"payload":[{"glob":"*.sav"}]},)"
      R"("cached_at":"2026-01-01T00:00:00Z"},{"kind":"","id":5,"body":{}},{"kind":"proposal","id":0,"body":{}}]})";
  Write("layout_cache.json", v1);
  LayoutCache c(P("ignored"), Fixed);
  ASSERT_FALSE(c.load(P("layout_cache.json")));
  EXPECT_EQ(*c.Get({"canonical", 4, 0}), R"({"payload":[{"include":"*.sav"}]})");
  EXPECT_FALSE(c.Get({"", 5, 0}));
  EXPECT_FALSE(c.Get({"proposal", 0, 0}));
  EXPECT_EQ(Read("layout_cache.json.bak"), v1);
  EXPECT_EQ(Read("layout_cache.json"),
            R"({"schema_version":2,"entries":[{"kind":"canonical","id":4,)"
            R"("body":{"payload":[{"include":"*.sav"}]},"cached_at":"2026-01-01T00:00:00Z"}]})");
}

// Version 2 bodies are taken as stored, so a legacy glob stays and no .bak is made; a newer
// version is refused with the message shown.
TEST_F(LayoutCacheTest, Version2IsNotUpgradedAndVersion3IsRefused) {
  Write("layout_cache.json", R"({"schema_version":2,"entries":[{"kind":"canonical","id":4,"body":{"glob":"x"}}]})");
  LayoutCache c(P("layout_cache.json"), Fixed);
  ASSERT_FALSE(c.load(P("layout_cache.json")));
  EXPECT_EQ(*c.Get({"canonical", 4, 0}), R"({"glob":"x"})");
  EXPECT_FALSE(Exists(P("layout_cache.json.bak")));

  Write("layout_cache.json", R"({"schema_version":3,"entries":[]})");
  Error err = c.load(P("layout_cache.json"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "layout cache schema_version 3 not supported (max 2); upgrade the client");
  EXPECT_TRUE(c.Get({"canonical", 4, 0}));  // kept

  ASSERT_FALSE(c.load(P("missing.json")));
  EXPECT_FALSE(c.Get({"canonical", 4, 0}));  // a missing file empties the cache
}

using LocationCacheTest = TempDirTest;

// Sets only the path file, so the saved JSON shows which optional members are omitted.
LocationCacheEntry Entry(const char* file) {
  LocationCacheEntry e;
  e.Path.File = file;
  return e;
}

// Sort order is kind, then id, then uuid. Put turns an emplaced but empty CompatibleLayoutIDs into
// an absent one, and Get fills Key from the reference. compatible_layout_ids is always written, as
// null here, while platform and debounce_seconds appear only when set.
TEST_F(LocationCacheTest, SaveOrderAndEmptyLists) {
  LocationCache c(P("location_cache.json"), Fixed);
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(Read("location_cache.json"), R"({"schema_version":1,"entries":[]})");

  c.Put({"canonical", 2, ""}, Entry("c2"));
  c.Put({"proposal", 1, ""}, Entry("p1"));
  c.Put({"canonical", 1, ""}, Entry("c1"));
  c.Put({"local", 0, "b"}, Entry("lb"));
  LocationCacheEntry la = Entry("la");
  la.CompatibleLayoutIDs.emplace();
  la.Platform = std::vector<std::string>{"linux"};
  la.DebounceSeconds = 3;
  c.Put({"local", 0, "a"}, la);
  auto got = c.Get({"local", 0, "a"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->CompatibleLayoutIDs);
  EXPECT_EQ(got->Key, (LocationRef{"local", 0, "a"}));
  ASSERT_FALSE(c.Save());
  const std::string ts = R"("cached_at":"2026-06-17T07:30:16Z"})";
  EXPECT_EQ(Read("location_cache.json"),
            R"({"schema_version":1,"entries":[)"
            R"({"key":{"kind":"canonical","id":1},"path":{"file":"c1"},"compatible_layout_ids":null,)" + ts + "," +
                R"({"key":{"kind":"canonical","id":2},"path":{"file":"c2"},"compatible_layout_ids":null,)" + ts + "," +
                R"({"key":{"kind":"local","uuid":"a"},"path":{"file":"la"},"platform":["linux"],)"
                R"("debounce_seconds":3,"compatible_layout_ids":null,)" + ts + "," +
                R"({"key":{"kind":"local","uuid":"b"},"path":{"file":"lb"},"compatible_layout_ids":null,)" + ts + "," +
                R"({"key":{"kind":"proposal","id":1},"path":{"file":"p1"},"compatible_layout_ids":null,)" + ts +
                "]}");
  EXPECT_EQ(Read("location_cache.json.bak"), R"({"schema_version":1,"entries":[]})");
}

// A local reference is saved with its uuid only, so after a reload the entry answers to id 0, not
// the id it was Put under.
TEST_F(LocationCacheTest, LocalRefLosesIdThroughTheFile) {
  LocationCache c(P("location_cache.json"), Fixed);
  c.Put({"local", 5, "u"}, Entry("x"));
  EXPECT_TRUE(c.Get({"local", 5, "u"}));
  ASSERT_FALSE(c.Save());
  ASSERT_FALSE(c.load(P("location_cache.json")));
  EXPECT_FALSE(c.Get({"local", 5, "u"}));
  EXPECT_TRUE(c.Get({"local", 0, "u"}));
}

// A missing schema_version and a version of 2 are both refused, and each refusal keeps the earlier
// entries. An unknown key kind fails with an error that still matches ErrUnknownRefKind through
// Is.
TEST_F(LocationCacheTest, SchemaRefusalsAndBadKeys) {
  LocationCache c(P("location_cache.json"), Fixed);
  c.Put({"canonical", 1, ""}, Entry("x"));
  for (const char* text : {R"({"entries":[]})", R"({"schema_version":2,"entries":[]})"}) {
    Write("location_cache.json", text);
    Error err = c.load(P("location_cache.json"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("location cache schema_version ", 0), 0u);
    EXPECT_NE(err.Text().find("not supported (want 1)"), std::string::npos);
    EXPECT_TRUE(c.Get({"canonical", 1, ""}));
  }
  Write("location_cache.json", R"({"schema_version":1,"entries":[{"key":{"kind":"odd"}}]})");
  Error err = c.load(P("location_cache.json"));
  EXPECT_TRUE(Is(err, ErrUnknownRefKind));
  EXPECT_EQ(err.Text(), R"(parse location cache: store: unknown ref kind: "odd")");

  // A null key is not an error: the load succeeds and the entry's path is still read.
  Write("location_cache.json", R"({"schema_version":1,"entries":[{"key":null,"path":{"dir":"d"}}]})");
  ASSERT_FALSE(c.load(P("location_cache.json")));
  EXPECT_TRUE(c.Get(LocationRef{}));  // a null key is kept under the empty reference
}

}  // namespace
}  // namespace vn::store
