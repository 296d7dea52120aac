/*
 * Tests the unions and the merge behind them. Decoding a layout keeps each union member's JSON
 * text as received, and marshalling writes that text back compacted: unknown members inside a
 * union text survive, while unknown top-level members are dropped. The As... calls decode a case
 * only on demand, and From/Merge replace or merge the stored text. MergeJson is checked against a
 * table of data, patch and expected result, and against the kMaxMergeDepth nesting bound.
 */
#include "openapi/unions.h"

#include <gtest/gtest.h>

namespace vn::openapi {
namespace {

TEST(UnionsTest, LayoutRoundTripKeepsRawTexts) {
  auto layout = DecodeGameSaveLayout(R"({"discover":"singleton", "payload":["subtree"]})");
  ASSERT_TRUE(layout) << layout.error().Text();
  // Raw keeps the member's text with its quotes, exactly as it appeared in the input.
  EXPECT_EQ(layout->Discover.Raw(), R"("singleton")");
  ASSERT_TRUE(layout->Payload);
  ASSERT_EQ(layout->Payload->size(), 1u);
  EXPECT_EQ((*layout->Payload)[0].Raw(), R"("subtree")");
  auto encoded = Marshal(*layout);
  ASSERT_TRUE(encoded);
  // The space after the comma belonged to no union text, so the marshalled form has none.
  EXPECT_EQ(*encoded, R"({"discover":"singleton","payload":["subtree"]})");

  auto d0 = layout->Discover.AsGameSaveLayoutDiscover0();
  ASSERT_TRUE(d0);
  EXPECT_EQ(*d0, "singleton");
  // A JSON string cannot decode into an object case, so this fails with the JSON type error rather
  // than giving an empty object.
  auto d1 = layout->Discover.AsGameSaveLayoutDiscover1();
  ASSERT_FALSE(d1);
  EXPECT_TRUE(Is(d1.error(), ErrJsonType));
}

TEST(UnionsTest, UnknownMembersSurviveAndCaseDecodingDropsThem) {
  const char* text = R"({"discover":{"dir":"x"},"payload":[{"files":"*.sav","platform":["linux"]}],"extra":1})";
  auto layout = DecodeGameSaveLayout(text);
  ASSERT_TRUE(layout);
  auto encoded = Marshal(*layout);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"discover":{"dir":"x"},"payload":[{"files":"*.sav","platform":["linux"]}]})");

  // The clause cases know no "platform" member, so the decoded Clause2 loses it while the union
  // text above still has it; Files stays a union holding "*.sav".
  auto clause = (*layout->Payload)[0].AsGameSaveLayoutClause2();
  ASSERT_TRUE(clause) << clause.error().Text();
  ASSERT_TRUE(clause->Files);
  EXPECT_EQ(clause->Files->Raw(), R"("*.sav")");
  EXPECT_FALSE(clause->Optional);

  // Case decoding never checks which case the text really is: {"dir":"x"} also decodes as
  // Discover1, just with File absent.
  auto d1 = layout->Discover.AsGameSaveLayoutDiscover1();
  ASSERT_TRUE(d1);
  EXPECT_FALSE(d1->File);
  auto d2 = layout->Discover.AsGameSaveLayoutDiscover2();
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->Dir, "x");
}

TEST(UnionsTest, NullAndEmptyUnions) {
  // A default layout's Discover is empty; the writer turns it into null because Discover is always
  // written.
  GameSaveLayout empty;
  auto encoded = Marshal(empty);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"discover":null})");
  EXPECT_EQ(empty.Discover.MarshalJSON(), "null");
  // The empty text is not JSON, so decoding any case from it fails at end of input.
  EXPECT_FALSE(empty.Discover.AsGameSaveLayoutDiscover0());  // end of input

  auto layout = DecodeGameSaveLayout(R"({"discover":null})");
  ASSERT_TRUE(layout);
  // A decoded null is stored as the text "null", not as an empty union.
  EXPECT_EQ(layout->Discover.Raw(), "null");
  auto d0 = layout->Discover.AsGameSaveLayoutDiscover0();
  ASSERT_TRUE(d0);
  // Decoding null into the text case gives an empty string, and into an object case gives all
  // members absent; neither fails.
  EXPECT_EQ(*d0, "");
  auto d3 = layout->Discover.AsGameSaveLayoutDiscover3();
  ASSERT_TRUE(d3);
  EXPECT_FALSE(d3->Files);

  // "FILE" matches File because names ignore ASCII case; null for the optional union Dirs leaves
  // it absent.
  auto path = DecodeGameSaveLocationPath(R"({"dirs":null,"FILE":"{{home}}/x"})");
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->Dirs);
  EXPECT_EQ(path->File, "{{home}}/x");

  GameSaveLocationPath_Files u;
  // UnmarshalJSON takes any JSON value, even one that fits neither case.
  u.UnmarshalJSON("42");
  EXPECT_EQ(u.MarshalJSON(), "42");
}

TEST(UnionsTest, MergeRules) {
  GameSaveLocationPath_Files files;
  files.UnmarshalJSON(R"({"include":"b","regex":true})");
  PathMatcher patch;
  patch.Include = "a";
  // An absent optional member is not written, so the patch is {"include":"a"}: it replaces "b",
  // and "regex" stays. A false Error means success.
  ASSERT_FALSE(files.MergeGameSaveLocationPathFiles1(patch));
  EXPECT_EQ(files.Raw(), R"({"include":"a","regex":true})");

  GameSaveLocationPath_Files text;
  text.UnmarshalJSON(R"("*.sav")");
  // A string datum is neither object nor list, so the merge keeps it unchanged.
  ASSERT_FALSE(text.MergeGameSaveLocationPathFiles1(patch));
  EXPECT_EQ(text.Raw(), R"("*.sav")");

  GameSaveLayoutDiscover discover;
  // The empty union counts as {}, and a string patch never replaces an object, which leaves "{}".
  ASSERT_FALSE(discover.MergeGameSaveLayoutDiscover0("singleton"));
  EXPECT_EQ(discover.Raw(), "{}");

  GameSaveLayoutDiscover broken;
  broken.UnmarshalJSON("{");
  // "{" cannot be parsed as data, so the merge fails with the data prefix and the union loses its
  // old text.
  Error err = broken.MergeGameSaveLayoutDiscover0("singleton");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("error in data JSON: ", 0), 0u) << err.Text();
  EXPECT_EQ(broken.Raw(), "");  // left empty
}

TEST(UnionsTest, MergeJsonTable) {
  struct Case {
    const char* data;
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"b":1.50,"a":{"x":1}})", R"({"a":{"y":2},"c":null})", R"({"a":{"x":1,"y":2},"b":1.50,"c":null})"},
      {R"({"a":{"x":1}})", R"({"a":"text"})", R"({"a":{"x":1}})"},  // an object never gives way
      {R"({"a":[1,2,3]})", R"({"a":{"1":9,"7":0}})", R"({"a":[1,9,3]})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},  // null replaces
      {R"([{"k":1},2])", R"({"0":{"j":2}})", R"([{"j":2,"k":1},2])"},
      {R"("x<y")", R"({"a":1})", R"("x\u003cy")"},
      {"", "", "{}"},
      {R"({"a":1e400})", R"({})", R"({"a":1e400})"},  // numbers keep their digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " + " + c.patch);
    auto got = MergeJson(c.data, c.patch);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A broken patch is reported with the patch prefix, even though the data is fine.
  auto bad = MergeJson("{}", "[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("error in patch JSON: ", 0), 0u);
}

TEST(UnionsTest, MergeJsonDepthBound) {
  // Objects nested `depth` deep, with `leaf` innermost.
  auto nested = [](int depth, const std::string& leaf) {
    // nested(3, leaf) gives {"a":{"a":leaf}}, so with an object leaf the text has exactly `depth`
    // nested objects.
    std::string s;
    for (int i = 1; i < depth; ++i) s += "{\"a\":";
    s += leaf;
    s.append(depth - 1, '}');
    return s;
  };
  // Both sides reach exactly kMaxMergeDepth levels, the bound itself, which must still merge.
  auto merged = MergeJson(nested(kMaxMergeDepth, R"({"x":1})"), nested(kMaxMergeDepth, R"({"y":2})"));
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(*merged, nested(kMaxMergeDepth, R"({"x":1,"y":2})"));

  struct Case {
    std::string data, patch, prefix;
  } cases[] = {
      {nested(kMaxMergeDepth + 1, "{}"), "{}", "error in data JSON: "},
      {"{}", std::string(kMaxMergeDepth + 1, '[') + std::string(kMaxMergeDepth + 1, ']'), "error in patch JSON: "},
      // A backend text far past the bound (and broken at its end) fails on its depth, at once.
      {"{}", std::string(8000, '[') + std::string(500000, ' ') + "1", "error in patch JSON: "},
  };
  // Each case has one side one level past the bound. The last case's 8000 arrays must fail on
  // depth before parsing reaches the padding and the unfinished value at its end.
  for (const auto& c : cases) {
    auto got = MergeJson(c.data, c.patch);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrMergeTooDeep));
    EXPECT_EQ(got.error().Text(), c.prefix + "json: nested too deeply to merge");
  }
}

TEST(UnionsTest, FromCasesEncodeMembersInOrder) {
  GameSaveLayoutClause clause;
  GameSaveLayoutClause2 c2;
  c2.Optional = true;
  c2.Files.emplace();
  GameSaveLayoutClause2Files1 m;
  m.Regex = true;
  m.Include = "a<b";
  ASSERT_FALSE(c2.Files->FromGameSaveLayoutClause2Files1(m));
  ASSERT_FALSE(clause.FromGameSaveLayoutClause2(c2));
  EXPECT_EQ(clause.Raw(), R"({"files":{"include":"a\u003cb","regex":true},"optional":true})");

  GameSaveLayoutExtractor ex;
  GameSaveLayoutExtractor2 e2;
  e2.Regex.emplace();
  e2.Regex->Pattern = "(\\d+)";
  ASSERT_FALSE(ex.FromGameSaveLayoutExtractor2(e2));
  // From is always written, even when empty, while the absent Group is left out; decoding the text
  // back gives a value equal to e2.
  EXPECT_EQ(ex.Raw(), R"j({"regex":{"from":"","pattern":"(\\d+)"}})j");
  auto back = ex.AsGameSaveLayoutExtractor2();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e2);

  // A union member whose raw text is not JSON makes the encoding fail and leaves the union empty.
  GameSaveLayoutDiscover3 d3;
  d3.Files.emplace();
  d3.Files->UnmarshalJSON("{nope");
  GameSaveLayoutDiscover discover;
  discover.UnmarshalJSON(R"("singleton")");
  EXPECT_TRUE(discover.FromGameSaveLayoutDiscover3(d3));
  EXPECT_EQ(discover.Raw(), "");
}

TEST(UnionsTest, TriggerListsAndTypeErrors) {
  GameSaveLayoutTrigger trigger;
  // The "exclude" null leaves Exclude absent, and each list element becomes its own union holding
  // its raw text.
  trigger.UnmarshalJSON(R"({"include":["subtree",{"named":"a"}],"exclude":null})");
  auto t1 = trigger.AsGameSaveLayoutTrigger1();
  ASSERT_TRUE(t1);
  EXPECT_FALSE(t1->Exclude);
  ASSERT_TRUE(t1->Include);
  ASSERT_EQ(t1->Include->size(), 2u);
  EXPECT_EQ((*t1->Include)[1].Raw(), R"({"named":"a"})");

  GameSaveLayoutClause clause;
  // A number for "named" and a string for "optional" are wrong JSON types, so each decoding of
  // Clause1 fails.
  clause.UnmarshalJSON(R"({"named":5})");
  EXPECT_FALSE(clause.AsGameSaveLayoutClause1());
  clause.UnmarshalJSON(R"({"optional":"yes"})");
  EXPECT_FALSE(clause.AsGameSaveLayoutClause1());
}

}  // namespace
}  // namespace vn::openapi
