/*
 * Tests Compile on literal layout documents: the defaults each discovery kind receives, the
 * appended subtree include, canonical clause order, how ignore reaches both exclude lists, where
 * compilation is looser than validation, integer reading of regex groups, the exact text of each
 * refusal, and that wrapped error causes stay reachable. Most tests go through MustCompile, which
 * records a failure but still returns an empty Plan so the test can keep comparing.
 */
#include "monitoring/layoutcompile/compile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vn::layoutcompile {
namespace {

using nlohmann::json;

// On failure the document and the error text are reported, and an empty Plan is returned so later
// expectations fail by comparison rather than by reading a missing value.
Plan MustCompile(const std::string& doc) {
  auto plan = Compile(json::parse(doc));
  EXPECT_TRUE(plan.has_value()) << doc << ": " << plan.error().Text();
  return plan.value_or(Plan{});
}

// Kinds in order, enough to check clause ordering without comparing every field.
std::vector<std::string> Kinds(const std::vector<ClausePlan>& clauses) {
  std::vector<std::string> out;
  for (const auto& c : clauses) out.push_back(c.Kind);
  return out;
}

// The include a bare "subtree" string compiles to, which is also the default payload include.
const ClausePlan kSubtree{.Kind = "subtree"};

// Both documents must give the same plan: an explicit "same_as_payload" and null payload and name
// act as if absent.
TEST(Compile, SingletonDocumentGetsEveryDefault) {
  Plan want;
  want.Discovery.Kind = "singleton";
  want.Payload.Includes = {kSubtree};
  // A trigger copied from the payload equals it exactly, and TriggerFromPayload records the copy.
  want.Trigger = want.Payload;
  want.TriggerFromPayload = true;
  want.Name = {.Kind = "constant", .Value = "main"};
  want.Continuity = {.Kind = "constant", .Value = "main"};
  EXPECT_EQ(MustCompile(R"({"discover":"singleton"})"), want);
  EXPECT_EQ(MustCompile(R"({"discover":"singleton","trigger":"same_as_payload","payload":null,"name":null})"), want);
}

// Each discovery kind is paired with its default name and continuity kinds, and paths come back as
// written, not normalized.
TEST(Compile, DefaultsFollowTheDiscoveryKind) {
  struct Case {
    const char* doc;
    DiscoveryPlan discovery;
    const char* name;
    const char* continuity;
  };
  // The regex:true case switches the language to regex; the regex:false case shows an object with
  // no include compiles to an empty glob.
  const Case cases[] = {
      {R"({"discover":{"file":"./Save/../a.sav"}})", {.Kind = "file", .Path = "./Save/../a.sav"}, "stem",
       "normalized_relative_path"},
      {R"({"discover":{"dir":"Profile"}})", {.Kind = "dir", .Path = "Profile"}, "basename", "normalized_relative_path"},
      {R"({"discover":{"files":"*.sav"}})", {.Kind = "files", .Matcher = {"glob", "*.sav", ""}}, "stem",
       "normalized_relative_path"},
      {R"({"discover":{"dirs":{"include":"^s\\d","exclude":"bak","regex":true,"recursive":true}}})",
       {.Kind = "dirs", .Matcher = {"regex", "^s\\d", "bak"}, .Recursive = true}, "basename",
       "normalized_relative_path"},
      {R"({"discover":{"dirs":{"regex":false}}})", {.Kind = "dirs", .Matcher = {"glob", "", ""}}, "basename",
       "normalized_relative_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Plan plan = MustCompile(c.doc);
    EXPECT_EQ(plan.Discovery, c.discovery);
    EXPECT_EQ(plan.Name, ExtractorPlan{.Kind = c.name});
    EXPECT_EQ(plan.Continuity, ExtractorPlan{.Kind = c.continuity});
  }
}

// Subtree is added only when every include is a sibling kind, and it lands last after sorting
// because "subtree" sorts after both sibling kinds.
TEST(Compile, SubtreeIsAppendedWhenNoClauseLooksInsideTheEntry) {
  struct Case {
    const char* payload;
    std::vector<std::string> kinds;
  };
  // null and [] both end with the lone default; a named or dirs include suppresses the addition.
  const Case cases[] = {
      {"null", {"subtree"}},
      {"[]", {"subtree"}},
      {R"([{"sibling_files":"*.bak"}])", {"sibling_files", "subtree"}},
      {R"([{"sibling_files_same_stem":{}},{"sibling_files":"*.bak"}])",
       {"sibling_files_same_stem", "sibling_files", "subtree"}},
      {R"([{"named":"a"}])", {"named"}},
      {R"([{"sibling_files":"*.bak"},{"dirs":"d"}])", {"dirs", "sibling_files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Plan plan = MustCompile(std::string(R"({"discover":{"files":"*.sav"},"payload":)") + c.payload + "}");
    EXPECT_EQ(Kinds(plan.Payload.Includes), c.kinds);
    // With no trigger key the trigger copies the payload, so it sees the appended subtree too.
    EXPECT_EQ(plan.Trigger, plan.Payload);
    EXPECT_TRUE(plan.TriggerFromPayload);
  }
}

// Three orderings of the same clauses must compile to one plan. The expected order follows byte
// comparison of the clause keys: "sibling_files_same_stem" comes before "sibling_files" because
// "_" sorts before the "|" separator.
TEST(Compile, ClausesComeInCanonicalOrder) {
  const char* const clauses[] = {
      R"("subtree")",
      R"({"sibling_files":"*.bak"})",
      R"({"sibling_files_same_stem":"*"})",
      R"({"named":"b","optional":true})",
      R"({"named":"a","platform":["windows","linux"]})",
      R"({"files":{"include":"*.sav","recursive":true}})",
      R"({"files":"*.sav"})",
      R"({"dirs":"x"})",
  };
  // The same list feeds payload and ignore, so the include side and the exclude side are both
  // canonicalized.
  auto doc = [&](const std::vector<int>& order) {
    std::string list;
    for (int i : order) list += (list.empty() ? "" : ",") + std::string(clauses[i]);
    return R"({"discover":{"dirs":"*"},"payload":[)" + list + R"(],"ignore":[)" + list + "]}";
  };
  Plan forward = MustCompile(doc({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(MustCompile(doc({7, 6, 5, 4, 3, 2, 1, 0})), forward);
  EXPECT_EQ(MustCompile(doc({3, 0, 6, 1, 5, 4, 7, 2})), forward);

  EXPECT_EQ(Kinds(forward.Payload.Includes),
            (std::vector<std::string>{"dirs", "files", "files", "named", "named", "sibling_files_same_stem",
                                      "sibling_files", "subtree"}));
  // Equal kinds order by the rest of the key: an empty exclude and "false" sort before "true".
  EXPECT_FALSE(forward.Payload.Includes[1].Recursive);
  EXPECT_TRUE(forward.Payload.Includes[2].Recursive);
  EXPECT_EQ(forward.Payload.Includes[3].Name, "a");
  // Platforms come back sorted, whatever order the document gave.
  EXPECT_EQ(forward.Payload.Includes[3].Platform, (std::vector<std::string>{"linux", "windows"}));
  EXPECT_EQ(forward.Payload.Includes[4].Name, "b");
  EXPECT_TRUE(forward.Payload.Includes[4].Optional);
  // The ignore list, built from the same clauses, sorts to the same sequence.
  EXPECT_EQ(forward.Payload.Excludes, forward.Payload.Includes);
  EXPECT_EQ(forward.Trigger, forward.Payload);
}

// An explicit trigger gets its own excludes plus the ignore clauses, sorted with dirs before
// files, and its unknown extra key is accepted.
TEST(Compile, IgnoreLandsInBothExcludeLists) {
  Plan plan = MustCompile(R"({"discover":"singleton","ignore":[{"files":"*.tmp"}],
      "trigger":{"include":[{"named":"save.dat"}],"exclude":[{"dirs":"cache"}],"extra":1}})");
  const ClausePlan tmp{.Kind = "files", .Matcher = {"glob", "*.tmp", ""}};
  const ClausePlan cache{.Kind = "dirs", .Matcher = {"glob", "cache", ""}};
  // No payload key means the default subtree include, untouched by ignore.
  EXPECT_EQ(plan.Payload.Includes, std::vector<ClausePlan>{kSubtree});
  EXPECT_EQ(plan.Payload.Excludes, std::vector<ClausePlan>{tmp});
  EXPECT_EQ(plan.Trigger.Includes, std::vector<ClausePlan>{(ClausePlan{.Kind = "named", .Name = "save.dat"})});
  EXPECT_EQ(plan.Trigger.Excludes, (std::vector<ClausePlan>{cache, tmp}));
  EXPECT_FALSE(plan.TriggerFromPayload);

  // Without a trigger key the ignore clauses reach the trigger through the copied payload
  // excludes.
  Plan from_payload = MustCompile(R"({"discover":"singleton","ignore":[{"files":"*.tmp"}]})");
  EXPECT_EQ(from_payload.Trigger.Excludes, std::vector<ClausePlan>{tmp});
}

// Each document here compiles because Compile checks only what it needs to build the plan: unknown
// keys, unknown platform names, an uncompiled regex pattern and any from word pass through.
TEST(Compile, IsLooserThanValidation) {
  // A trigger without include compiles to no trigger includes, and no subtree is added there.
  Plan plan = MustCompile(R"({"discover":"singleton","trigger":{"exclude":["subtree"]}})");
  EXPECT_TRUE(plan.Trigger.Includes.empty());
  EXPECT_EQ(plan.Trigger.Excludes, std::vector<ClausePlan>{kSubtree});

  // "constant:" alone, optional false, unknown platforms, a `from` outside the three words.
  plan = MustCompile(R"({"discover":"singleton","continuity":"constant:","name":{"regex":{"pattern":"(","from":"path","x":1},"y":2},
      "payload":[{"named":"a","optional":false,"platform":["Linux","amiga"]}]})");
  EXPECT_EQ(plan.Continuity, (ExtractorPlan{.Kind = "constant", .Value = ""}));
  // The pattern "(" is stored without being compiled, and the unknown x and y keys are dropped.
  EXPECT_EQ(plan.Name, (ExtractorPlan{.Kind = "regex_capture", .From = "path", .Pattern = "("}));
  EXPECT_EQ(plan.Payload.Includes,
            std::vector<ClausePlan>{(ClausePlan{.Kind = "named", .Name = "a", .Platform = {"Linux", "amiga"}})});

  // A regex extractor without `from` reads the base name, so it suits a singleton.
  plan = MustCompile(R"({"discover":"singleton","continuity":{"regex":{"pattern":"x"}}})");
  EXPECT_EQ(plan.Continuity, (ExtractorPlan{.Kind = "regex_capture", .From = "basename", .Pattern = "x"}));
  // A constant continuity is refused only for files and dirs, so a single file discovery accepts
  // it.
  EXPECT_TRUE(Compile(json::parse(R"({"discover":{"file":"a"},"continuity":"constant:x"})")).has_value());
}

// Each case goes through asInt: strings parse, fractions truncate toward zero, and values outside
// int64 become its minimum.
TEST(Compile, GroupIsTakenAsAnInteger) {
  struct Case {
    const char* group;
    int64_t want;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The string "-9223372036854775808" parses to exactly the minimum, the same value an
  // out-of-range number gives.
  const Case cases[] = {
      {"2", 2},   {"\"2\"", 2},   {"\"-3\"", -3},  {"\"+4\"", 4},   {"-1", -1},
      {"2.7", 2}, {"-1.5", -1},   {"-0.5", 0},     {"1e19", kMin},  {"18446744073709551615", kMin},
      {"\"-9223372036854775808\"", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    Plan plan = MustCompile(std::string(R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":)") +
                            c.group + "}}}");
    EXPECT_EQ(plan.Name.Group, c.want);
  }
}

// Full error texts are compared, so any change to a message or to its wrapping prefixes must be
// matched here.
TEST(Compile, RefusalsHaveTheirExactTexts) {
  struct Case {
    const char* doc;
    const char* text;
  };
  // The alias case is refused even with a null value and before discovery is read; "{}" shows a
  // missing discover reporting as type null.
  const Case cases[] = {
      {"null", "layoutcompile: save_layout is nil"},
      {R"({"alias":null,"discover":"singleton"})", "layoutcompile: alias key is not allowed"},
      {"{}", "layoutcompile: unsupported discovery type null"},
      {R"({"discover":5})", "layoutcompile: unsupported discovery type number"},
      {R"({"discover":"one"})", R"(layoutcompile: unsupported discovery string "one")"},
      {R"({"discover":{}})", "layoutcompile: discovery object must have exactly one key"},
      {R"({"discover":{"file":"a","dir":"b"}})", "layoutcompile: discovery object must have exactly one key"},
      {R"({"discover":{"file":1}})", "layoutcompile: discover.file must be string"},
      {R"({"discover":{"dir":null}})", "layoutcompile: discover.dir must be string"},
      {R"({"discover":{"glob":"*"}})", R"(layoutcompile: unsupported discovery key "glob")"},
      {R"({"discover":{"files":{"regex":"yes"}}})", "layoutcompile: discover.files: regex must be bool"},
      {R"({"discover":{"dirs":{"include":1}}})", "layoutcompile: discover.dirs: include must be string"},
      {R"({"discover":{"dirs":{"exclude":1}}})", "layoutcompile: discover.dirs: exclude must be string"},
      {R"({"discover":{"dirs":{"recursive":"no"}}})", "layoutcompile: discover.dirs: recursive must be bool"},
      {R"({"discover":{"dirs":{"deep":true}}})", R"(layoutcompile: discover.dirs: unsupported matcher key "deep")"},
      {R"({"discover":{"files":[]}})", "layoutcompile: discover.files: unsupported matcher type list"},
      // Clause faults carry the index, after a prefix of their own where they have one.
      {R"({"discover":"singleton","payload":"subtree"})", "layoutcompile: clause list must be []any"},
      {R"({"discover":"singleton","payload":["self"]})",
       "layoutcompile: clause[0]: layoutcompile: self clause is not allowed; use subtree"},
      {R"({"discover":"singleton","payload":["subtree","all"]})",
       R"(layoutcompile: clause[1]: layoutcompile: unsupported scalar clause "all")"},
      {R"({"discover":"singleton","payload":[true]})",
       "layoutcompile: clause[0]: layoutcompile: unsupported clause type boolean"},
      {R"({"discover":"singleton","payload":["subtree",{"named":"a","files":"*"}]})",
       "layoutcompile: clause[1]: expected exactly one clause key"},
      {R"({"discover":"singleton","payload":[{"optional":true}]})",
       "layoutcompile: clause[0]: expected exactly one clause key"},
      {R"({"discover":"singleton","payload":[{"named":"a","optional":"yes"}]})",
       "layoutcompile: clause[0]: optional must be bool"},
      {R"({"discover":"singleton","ignore":[{"named":"a","platform":["linux",1]}]})",
       "layoutcompile: clause[0]: platform: item 1 must be string"},
      {R"({"discover":"singleton","ignore":[{"named":"a","platform":"linux"}]})",
       "layoutcompile: clause[0]: platform: must be array"},
      {R"({"discover":"singleton","payload":[{"named":1}]})", "layoutcompile: clause[0]: named must be string"},
      {R"({"discover":"singleton","payload":[{"files":{"regex":1}}]})", "layoutcompile: clause[0]: regex must be bool"},
      {R"({"discover":"singleton","payload":[{"zone":1}]})", R"(layoutcompile: clause[0]: unsupported clause key "zone")"},
      {R"({"discover":"singleton","trigger":{"include":["self"]}})",
       "layoutcompile: trigger.include: layoutcompile: clause[0]: layoutcompile: self clause is not allowed; use "
       "subtree"},
      {R"({"discover":"singleton","trigger":{"include":[],"exclude":[{"named":1}]}})",
       "layoutcompile: trigger.exclude: layoutcompile: clause[0]: named must be string"},
      {R"({"discover":"singleton","trigger":{"include":"subtree"}})",
       "layoutcompile: trigger.include: layoutcompile: clause list must be []any"},
      {R"({"discover":"singleton","trigger":"always"})", R"(layoutcompile: unsupported trigger string "always")"},
      {R"({"discover":"singleton","trigger":[]})", "layoutcompile: trigger must be string or object"},
      // Extractor faults carry no prefix.
      {R"({"discover":"singleton","name":"title"})", R"(unsupported name extractor "title")"},
      {R"({"discover":"singleton","continuity":"id"})", R"(unsupported continuity extractor "id")"},
      {R"({"discover":"singleton","name":{}})", "name object must contain regex"},
      {R"({"discover":"singleton","continuity":{"pattern":"a"}})", "continuity object must contain regex"},
      {R"({"discover":"singleton","name":{"regex":"a"}})", "regex extractor must be object"},
      {R"({"discover":"singleton","name":{"regex":{"from":1}}})", "regex.pattern is required"},
      {R"({"discover":"singleton","name":{"regex":{"pattern":1}}})", "regex.pattern must be string"},
      {R"({"discover":"singleton","name":{"regex":{"pattern":"a","from":null}}})", "regex.from must be string"},
      {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":"two"}}})", "regex.group: must be integer"},
      {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":"1.5"}}})", "regex.group: must be integer"},
      {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":true}}})", "regex.group: must be integer"},
      {R"({"discover":"singleton","name":5})", "unsupported extractor type number"},
      // Combinations that cannot work.
      {R"({"discover":"singleton","continuity":"relpath"})",
       R"(layoutcompile: continuity "relpath" is incompatible with discover: singleton (singleton has no relpath; use constant:<value>, basename, or stem))"},
      {R"({"discover":"singleton","continuity":{"regex":{"pattern":"a","from":"relpath"}}})",
       R"(layoutcompile: continuity regex.from="relpath" is incompatible with discover: singleton (singleton has no relpath; use basename or stem))"},
      {R"({"discover":{"files":"*.sav"},"continuity":"constant:slot \"1\""})",
       R"(layoutcompile: continuity constant:"slot \"1\"" is incompatible with discover: files (every entry would collide; use relpath, basename, stem, or a regex))"},
      {R"({"discover":{"dirs":"*"},"continuity":"constant:"})",
       R"(layoutcompile: continuity constant:"" is incompatible with discover: dirs (every entry would collide; use relpath, basename, stem, or a regex))"},
  };
  // ASSERT ends the whole test on an unexpected success, so error() is never read from a plan that
  // holds a value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto plan = Compile(json::parse(c.doc));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Text(), c.text);
  }
}

// Each wrap with %w keeps its cause as a single entry in Causes, so three steps down from the top
// error reach the item message.
TEST(Compile, WrappedCausesStayFindable) {
  auto plan = Compile(json::parse(R"({"discover":"singleton","trigger":{"include":[{"named":"a","platform":[1]}]}})"));
  ASSERT_FALSE(plan.has_value());
  // trigger.include -> clause[0] -> platform -> item 0
  const Error* err = &plan.error();
  // Every level is checked to hold exactly one cause before the walk descends.
  for (int depth = 0; depth < 3; ++depth) {
    ASSERT_EQ(err->Causes().size(), 1u) << err->Text();
    err = &err->Causes()[0];
  }
  EXPECT_EQ(err->Text(), "item 0 must be string");
}

}  // namespace
}  // namespace vn::layoutcompile
