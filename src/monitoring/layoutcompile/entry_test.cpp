/*
 * Tests how an entry path is split into base name and stem, how a singleton root is named,
 * SaveID's fallback, and extractor evaluation. The evaluation tests cover refusals, which must
 * stay errors when the answer comes from the pattern cache. They also cover many threads using
 * that cache with more distinct patterns than it holds.
 */
#include "monitoring/layoutcompile/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

namespace vn::layoutcompile {
namespace {

TEST(EntryContext, SplitsThePathIntoBaseNameAndStem) {
  struct Case {
    const char* relpath;
    const char* basename;
    const char* stem;
  };
  // The last case shows an empty relative path getting "." as its base name and "" as its stem,
  // while Relpath stays empty.
  const Case cases[] = {
      {"profiles/game.sav", "game.sav", "game"},
      {"saves/Slot1/", "Slot1", "Slot1"},
      {"backup.tar.gz", "backup.tar.gz", "backup.tar"},
      {".config", ".config", ""},
      {"profile.", "profile.", "profile"},
      {"notes", "notes", "notes"},
      {"a.d/notes", "notes", "notes"},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relpath);
    EntryContext ctx = NewEntryContext(c.relpath);
    EXPECT_EQ(ctx.Relpath, c.relpath);
    EXPECT_EQ(ctx.Basename, c.basename);
    EXPECT_EQ(ctx.Stem, c.stem);
  }
}

TEST(EntryContext, SingletonIsNamedAfterTheRoot) {
  EXPECT_EQ(NewSingletonEntryContext("/home/u/.local/Game.Saves"), (EntryContext{"", "Game.Saves", "Game"}));
  EXPECT_EQ(NewSingletonEntryContext("/home/u/Saves/"), (EntryContext{"", "Saves", "Saves"}));
  // Each of these roots ends with an empty base name, so the context equals a default-constructed
  // one and SaveID is empty.
  for (const char* root : {"/", ".", "", "///"}) {
    SCOPED_TRACE(root);
    EntryContext ctx = NewSingletonEntryContext(root);
    EXPECT_EQ(ctx, EntryContext{});
    EXPECT_EQ(ctx.SaveID(), "");
  }
}

TEST(EntryContext, SaveIDPrefersTheRelativePath) {
  EXPECT_EQ(NewEntryContext("slots/a.sav").SaveID(), "slots/a.sav");
  // With no relative path, SaveID falls back to the base name.
  EXPECT_EQ((EntryContext{"", "Saves", "Saves"}).SaveID(), "Saves");
}

TEST(Eval, GivesThePartOfTheEntryTheExtractorNames) {
  // Every case reads the same entry: base name "slot12_34.sav", stem "slot12_34", relpath
  // "slots/slot12_34.sav".
  const EntryContext ctx = NewEntryContext("slots/slot12_34.sav");
  struct Case {
    ExtractorPlan plan;
    const char* want;
  };
  // "s|sl" yields "s" because the first alternative that matches wins, not the longest one. The
  // stem case on "\.(\w+)$" yields "" because the stem has no extension left. The case mixing
  // "(?<a>" and "(?P<b>" checks that both named-group spellings count as groups 1 and 2.
  const Case cases[] = {
      {{.Kind = "stem"}, "slot12_34"},
      {{.Kind = "basename"}, "slot12_34.sav"},
      {{.Kind = "normalized_relative_path"}, "slots/slot12_34.sav"},
      {{.Kind = "constant", .Value = "main"}, "main"},
      {{.Kind = "constant"}, ""},
      // Unanchored, leftmost-first.
      {{.Kind = "regex_capture", .From = "basename", .Pattern = R"(\d+)"}, "12"},
      {{.Kind = "regex_capture", .From = "basename", .Pattern = "s|sl"}, "s"},
      {{.Kind = "regex_capture", .Pattern = R"(\.(\w+)$)", .Group = 1}, "sav"},  // empty From: base name
      {{.Kind = "regex_capture", .From = "stem", .Pattern = R"(\.(\w+)$)", .Group = 1}, ""},
      {{.Kind = "regex_capture", .From = "relpath", .Pattern = R"(^(\w+)/)", .Group = 1}, "slots"},
      {{.Kind = "regex_capture", .From = "stem", .Pattern = R"((?<a>\d+)_(?P<b>\d+))", .Group = 2}, "34"},
      // No match, no such group, a group that took no part: all empty, none an error.
      {{.Kind = "regex_capture", .Pattern = "^save(\\d)", .Group = 1}, ""},
      {{.Kind = "regex_capture", .Pattern = "slot(\\d+)", .Group = 3}, ""},
      {{.Kind = "regex_capture", .Pattern = "slot(\\d+)", .Group = -1}, ""},
      {{.Kind = "regex_capture", .Pattern = "(x)|(slot)", .Group = 1}, ""},
      {{.Kind = "regex_capture", .Pattern = "(x)|(slot)", .Group = 2}, "slot"},
  };
  for (const auto& c : cases) {
    // The trace records kind, pattern, source and group, so a failing case can be identified among
    // the table rows.
    SCOPED_TRACE(Sprintf("%s %q from=%q group=%d", c.plan.Kind, c.plan.Pattern, c.plan.From, c.plan.Group));
    auto got = Eval(c.plan, ctx);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Each refusal must be an error, not an empty result. A bad From paired with a bad pattern still
// reports the From, and the compile message text comes from RE2.
TEST(Eval, Refusals) {
  const EntryContext ctx = NewEntryContext("a.sav");
  struct Case {
    ExtractorPlan plan;
    const char* text;
  };
  const Case cases[] = {
      {{.Kind = ""}, R"(layoutcompile: unknown extractor kind "")"},
      {{.Kind = "relpath"}, R"(layoutcompile: unknown extractor kind "relpath")"},
      {{.Kind = "regex_capture", .From = "path", .Pattern = "a"},
       R"(layoutcompile: extractor regex.from "path" invalid; expected basename|stem|relpath)"},
      {{.Kind = "regex_capture", .From = "path", .Pattern = "("},
       R"(layoutcompile: extractor regex.from "path" invalid; expected basename|stem|relpath)"},
      {{.Kind = "regex_capture", .Pattern = "("}, "layoutcompile: extractor regex compile: missing ): ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (int round = 0; round < 2; ++round) {  // the second answer may come from the pattern cache
      auto got = Eval(c.plan, ctx);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

// Each thread runs 600 evaluations over up to 500 distinct patterns, far more than the cache's 64.
// The cache is therefore cleared repeatedly while other threads read from it and insert into it.
TEST(Eval, ManyPatternsOnManyThreads) {
  // More distinct patterns than the cache keeps, from several threads at once.
  std::vector<std::thread> threads;
  // One counter per thread means no two threads write the same element; the counters are compared
  // only after every join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 600; ++i) {
        // The step of 7 and the offset t send the threads through the patterns in different
        // orders; for t = 1 and i = 72, (504 + 1) % 500 gives 5.
        const int n = (i * 7 + t) % 500;
        const EntryContext ctx = NewEntryContext(Sprintf("slot%d.sav", n));
        auto got = Eval({.Kind = "regex_capture", .Pattern = Sprintf("slot(%d)", n), .Group = 1}, ctx);
        // A refused evaluation and a wrong capture both count as failures; the capture must equal
        // the number written into both the entry name and the pattern.
        if (!got || *got != std::to_string(n)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vn::layoutcompile
