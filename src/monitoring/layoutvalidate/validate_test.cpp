/*
 * Pins what Validate must report: a table of malformed layout documents, each with the one code,
 * path and message its first fault must carry, and a list of edge documents it must accept. Rows
 * that hold several faults at once fix which check runs first. Another test checks that a fault
 * built by NewError survives wrapping by Errorf with %w, is found again with As, and answers with
 * the client's invalid-argument code. The last test covers RewriteNamedGroups, which turns
 * (?<name> into (?P<name> only where it opens a group, and CompileRegex's refusal of look-behind
 * and back-references.
 */
#include "monitoring/layoutvalidate/validate.h"
#include "vn/client/v2/vn.pb.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <string>

#include "base/format.h"
#include "monitoring/layoutvalidate/regex.h"

namespace vn::layoutvalidate {
namespace {

using nlohmann::json;

// One expected fault. The document is parsed by json::parse, so it must be valid JSON text. The
// three strings are compared whole against the fault's fields, not as prefixes.
struct FaultCase {
  // The text null gives the absent-document row, which is reported at the root path save_layout.
  const char* doc;  // JSON text of the document
  const char* code;
  // A dotted path from the root save_layout, with [i] for array entries. For example,
  // save_layout.payload[1].platform[0] is the first platform of the second payload clause.
  const char* path;
  // Values from the document appear as the rows pin them. The key written we\"ird, which decodes
  // to we"ird, comes back quoted with its quote escaped, while a bad platform such as Linux
  // appears bare.
  const char* message;
};

// Every code, and the order of checks wherever it is fixed.
const FaultCase kFaults[] = {
    // The document and its top-level keys.
    {"null", "SLV002_MISSING_REQUIRED_FIELD", "save_layout", "save_layout is required"},
    {"{}", "SLV002_MISSING_REQUIRED_FIELD", "save_layout.discover", "discover is required in custom form"},
    {R"({"alias":"singleton"})", "SLV017_ALIAS_KEY_REJECTED", "save_layout",
     R"(alias key is not allowed; use explicit discover (e.g. discover: singleton or discover: {files: "*.sav"}))"},
    {R"({"discover":5,"payload":"x","alias":1})", "SLV017_ALIAS_KEY_REJECTED", "save_layout",
     R"(alias key is not allowed; use explicit discover (e.g. discover: singleton or discover: {files: "*.sav"}))"},
    {R"({"payload":5,"zone":1})", "SLV001_UNKNOWN_KEY", "save_layout", R"(unknown key "zone" in save_layout)"},
    {R"({"discover":"singleton","we\"ird":1})", "SLV001_UNKNOWN_KEY", "save_layout",
     R"(unknown key "we\"ird" in save_layout)"},
    // Sections in their fixed order, whatever the order of their keys.
    {R"({"discover":"x","payload":5})", "SLV013_INVALID_DISCOVERY_FORM", "save_layout.discover",
     R"(discover string must be "singleton")"},
    {R"({"discover":"singleton","continuity":5,"name":5,"ignore":5,"trigger":5,"payload":5})",
     "SLV008_INVALID_FIELD_TYPE", "save_layout.payload", "must be an array of clauses"},
    {R"({"discover":"singleton","continuity":5,"name":5,"ignore":5,"trigger":5})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.trigger", R"(trigger must be "same_as_payload" or object with include/exclude)"},
    {R"({"discover":"singleton","continuity":5,"name":5,"ignore":5})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.ignore", "must be an array of clauses"},
    {R"({"discover":"singleton","continuity":5,"name":5})", "SLV008_INVALID_FIELD_TYPE", "save_layout.name",
     "name must be string or regex object"},
    {R"({"discover":"singleton","continuity":5})", "SLV008_INVALID_FIELD_TYPE", "save_layout.continuity",
     "continuity must be string or regex object"},

    // Discovery forms.
    {R"({"discover":null})", "SLV002_MISSING_REQUIRED_FIELD", "save_layout.discover", "discover value is required"},
    {R"({"discover":5})", "SLV008_INVALID_FIELD_TYPE", "save_layout.discover",
     "discover must be string (singleton) or object"},
    {R"({"discover":"Singleton"})", "SLV013_INVALID_DISCOVERY_FORM", "save_layout.discover",
     R"(discover string must be "singleton")"},
    {R"({"discover":{}})", "SLV013_INVALID_DISCOVERY_FORM", "save_layout.discover",
     "discover object must have one of: file, dir, files, dirs"},
    {R"({"discover":{"file":"a","dir":"b"}})", "SLV013_INVALID_DISCOVERY_FORM", "save_layout.discover",
     "discover object must have exactly one key"},
    {R"({"discover":{"files":"*.sav","glob":"x"}})", "SLV013_INVALID_DISCOVERY_FORM", "save_layout.discover.glob",
     R"(invalid discovery form: unknown key "glob")"},
    {R"({"discover":{"file":3}})", "SLV008_INVALID_FIELD_TYPE", "save_layout.discover.file", "file must be a string"},
    {R"({"discover":{"dir":null}})", "SLV008_INVALID_FIELD_TYPE", "save_layout.discover.dir", "dir must be a string"},

    // Matchers, globs and regular expressions.
    {R"({"discover":{"files":""}})", "SLV005_INVALID_GLOB", "save_layout.discover.files", "glob must not be empty"},
    {R"({"discover":{"files":null}})", "SLV008_INVALID_FIELD_TYPE", "save_layout.discover.files",
     "must be string (glob) or object"},
    {R"({"discover":{"files":{"include":"[a"}}})", "SLV005_INVALID_GLOB", "save_layout.discover.files.include",
     "invalid glob pattern: syntax error in pattern"},
    {R"({"discover":{"files":{"include":"*.sav","exclude":"a\\"}}})", "SLV005_INVALID_GLOB",
     "save_layout.discover.files.exclude", "invalid glob pattern: syntax error in pattern"},
    {R"({"discover":{"files":{"include":"","regex":false}}})", "SLV005_INVALID_GLOB",
     "save_layout.discover.files.include", "glob must not be empty"},
    {R"({"discover":{"files":{"include":"","regex":true}}})", "SLV004_INVALID_REGEX",
     "save_layout.discover.files.include", "regex must not be empty"},
    {R"({"discover":{"files":{"include":5}}})", "SLV008_INVALID_FIELD_TYPE", "save_layout.discover.files.include",
     "glob must be a string"},
    {R"({"discover":{"files":{"include":5,"regex":true}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.discover.files.include", "regex must be a string"},
    {R"({"discover":{"dirs":{"regex":"yes","include":5}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.discover.dirs.regex", "regex must be boolean"},
    {R"({"discover":{"dirs":{"recursive":1}}})", "SLV008_INVALID_FIELD_TYPE", "save_layout.discover.dirs.recursive",
     "recursive must be boolean"},
    {R"({"discover":{"dirs":{"pattern":"*","include":5}}})", "SLV001_UNKNOWN_KEY", "save_layout.discover.dirs.pattern",
     "unknown key in matcher"},

    // Clause lists and clauses.
    {R"({"discover":"singleton","payload":null})", "SLV008_INVALID_FIELD_TYPE", "save_layout.payload",
     "must be an array of clauses"},
    {R"({"discover":"singleton","payload":["self"]})", "SLV015_SELF_CLAUSE_REJECTED", "save_layout.payload[0]",
     "self clause is not allowed; use subtree"},
    {R"({"discover":"singleton","payload":["subtree","all"]})", "SLV006_UNSUPPORTED_CLAUSE_IN_SECTION",
     "save_layout.payload[1]", R"(scalar clause must be "subtree")"},
    {R"({"discover":"singleton","payload":[{}]})", "SLV006_UNSUPPORTED_CLAUSE_IN_SECTION", "save_layout.payload[0]",
     "clause object must have one of: named, files, dirs, sibling_files_same_stem, sibling_files"},
    {R"({"discover":"singleton","payload":[null]})", "SLV008_INVALID_FIELD_TYPE", "save_layout.payload[0]",
     "clause must be string (subtree) or object"},
    {R"({"discover":"singleton","payload":[{"optional":false,"platform":5,"zone":1,"files":5}]})",
     "SLV010_INVALID_OPTIONAL_POLICY", "save_layout.payload[0].optional", "optional must be true when present"},
    {R"({"discover":"singleton","payload":[{"optional":"yes","named":"a"}]})", "SLV010_INVALID_OPTIONAL_POLICY",
     "save_layout.payload[0].optional", "optional must be boolean"},
    {R"({"discover":"singleton","payload":[{"platform":"linux","zone":1}]})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.payload[0].platform", "platform must be an array of strings"},
    {R"({"discover":"singleton","payload":[{"platform":["linux",3],"named":"a"}]})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.payload[0].platform[1]", "platform entry must be string"},
    {R"({"discover":"singleton","payload":["subtree",{"platform":["Linux"],"named":"a"}]})",
     "SLV009_INVALID_PLATFORM_VALUE", "save_layout.payload[1].platform[0]",
     "invalid platform Linux; allowed: windows, linux, macos"},
    {R"({"discover":"singleton","payload":[{"named":"a","zone":1}]})", "SLV001_UNKNOWN_KEY",
     "save_layout.payload[0].zone", "unknown key in clause"},
    {R"({"discover":"singleton","payload":[{"named":"a","files":"*"}]})", "SLV006_UNSUPPORTED_CLAUSE_IN_SECTION",
     "save_layout.payload[0]", "clause object must have one clause key"},
    {R"({"discover":"singleton","payload":[{"optional":true,"platform":[]}]})",
     "SLV006_UNSUPPORTED_CLAUSE_IN_SECTION", "save_layout.payload[0]",
     "clause object must have one of: named, files, dirs, sibling_files_same_stem, sibling_files"},
    {R"({"discover":"singleton","payload":[{"named":1}]})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.payload[0].named", "named must be a string"},
    {R"({"discover":"singleton","payload":[{"sibling_files_same_stem":"[!"}]})", "SLV005_INVALID_GLOB",
     "save_layout.payload[0].sibling_files_same_stem", "invalid glob pattern: syntax error in pattern"},

    // Trigger.
    {R"({"discover":"singleton","trigger":"always"})", "SLV014_INVALID_TRIGGER_FORM", "save_layout.trigger",
     R"(trigger string must be "same_as_payload")"},
    {R"({"discover":"singleton","trigger":{}})", "SLV014_INVALID_TRIGGER_FORM", "save_layout.trigger",
     "empty trigger object is invalid"},
    {R"({"discover":"singleton","trigger":{"exclude":[]}})", "SLV002_MISSING_REQUIRED_FIELD", "save_layout.trigger",
     "trigger object must have include"},
    {R"({"discover":"singleton","trigger":{"include":["subtree"],"zone":1}})", "SLV001_UNKNOWN_KEY",
     "save_layout.trigger.zone", "unknown key in trigger object"},
    {R"({"discover":"singleton","trigger":{"include":["self"],"zone":1}})", "SLV015_SELF_CLAUSE_REJECTED",
     "save_layout.trigger.include[0]", "self clause is not allowed; use subtree"},
    {R"({"discover":"singleton","trigger":{"include":[],"exclude":"x","zone":1}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.trigger.exclude", "must be an array of clauses"},

    // Ignore.
    {R"({"discover":"singleton","ignore":[{"dirs":{"include":"(","regex":true}}]})", "SLV004_INVALID_REGEX",
     "save_layout.ignore[0].dirs.include", "invalid regex: missing ): ("},

    // Name and continuity extractors.
    {R"({"discover":"singleton","name":"constant:"})", "SLV011_INVALID_NAME_EXTRACTOR", "save_layout.name",
     R"(constant: prefix requires a non-empty value (e.g. "constant:main"))"},
    {R"({"discover":"singleton","name":"title"})", "SLV011_INVALID_NAME_EXTRACTOR", "save_layout.name",
     R"(name must be "stem", "basename", "relpath", or "constant:<value>")"},
    {R"({"discover":"singleton","name":{"regex":null,"flags":1}})", "SLV001_UNKNOWN_KEY", "save_layout.name.flags",
     "name object only allows regex key"},
    {R"({"discover":"singleton","name":{}})", "SLV002_MISSING_REQUIRED_FIELD", "save_layout.name",
     "name regex object must have regex"},
    {R"({"discover":"singleton","continuity":"constant:"})", "SLV012_INVALID_CONTINUITY_EXTRACTOR",
     "save_layout.continuity", R"(constant: prefix requires a non-empty value (e.g. "constant:main"))"},
    {R"({"discover":"singleton","continuity":"id"})", "SLV012_INVALID_CONTINUITY_EXTRACTOR", "save_layout.continuity",
     "continuity string must be one of: relpath, basename, stem, constant:<value>"},
    {R"({"discover":"singleton","continuity":{"regex":{"pattern":"a"},"x":1}})", "SLV001_UNKNOWN_KEY",
     "save_layout.continuity.x", "continuity object only allows regex key"},
    {R"({"discover":"singleton","continuity":{}})", "SLV002_MISSING_REQUIRED_FIELD", "save_layout.continuity",
     "continuity object must have regex"},
    {R"({"discover":"singleton","continuity":true})", "SLV008_INVALID_FIELD_TYPE", "save_layout.continuity",
     "continuity must be string or regex object"},

    // Regex objects, in their own order.
    {R"({"discover":"singleton","name":{"regex":null}})", "SLV008_INVALID_FIELD_TYPE", "save_layout.name.regex",
     "regex must be object with from, pattern, group"},
    {R"({"discover":"singleton","name":{"regex":{"flags":"i","from":5}}})", "SLV001_UNKNOWN_KEY",
     "save_layout.name.regex.flags", "unknown key in regex object"},
    {R"({"discover":"singleton","name":{"regex":{"from":5,"group":-1}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.from", "from must be string (e.g. basename)"},
    {R"({"discover":"singleton","name":{"regex":{"from":"path","pattern":"a"}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.from", "from must be one of basename, stem, relpath"},
    {R"({"discover":"singleton","name":{"regex":{"group":-1}}})", "SLV002_MISSING_REQUIRED_FIELD",
     "save_layout.name.regex", "regex.pattern is required"},
    {R"({"discover":"singleton","continuity":{"regex":{"pattern":"","group":-1}}})", "SLV004_INVALID_REGEX",
     "save_layout.continuity.regex.pattern", "regex must not be empty"},
    {R"({"discover":"singleton","continuity":{"regex":{"pattern":7}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.continuity.regex.pattern", "regex must be a string"},
    {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":-1}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.group", "group must be a non-negative integer (0 = whole match, 1+ = capture group)"},
    {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":-1.5}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.group", "group must be a non-negative integer (0 = whole match, 1+ = capture group)"},
    {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":1e19}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.group", "group must be a non-negative integer (0 = whole match, 1+ = capture group)"},
    {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":18446744073709551615}}})",
     "SLV008_INVALID_FIELD_TYPE", "save_layout.name.regex.group",
     "group must be a non-negative integer (0 = whole match, 1+ = capture group)"},
    {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":"2"}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.group", "group must be integer"},
    {R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":null}}})", "SLV008_INVALID_FIELD_TYPE",
     "save_layout.name.regex.group", "group must be integer"},
};

// Checks run in a fixed order that these rows pin. An alias key is reported before an invalid
// discover, and an unknown top-level key before a missing discover. The sections then run in the
// order discover, payload, trigger, ignore, name, continuity, whatever their order in the text.
// Inside a clause the order is optional, then platform, then unknown keys, then the count of
// clause keys. Inside a regex object it is unknown keys, from, pattern, group. An ASSERT failure
// returns from the whole test, so one bad row hides the rows after it.
TEST(Validate, ReportsTheFirstFaultWithCodePathAndMessage) {
  for (const auto& c : kFaults) {
    // Names the failing document in every assertion report below, since the loop has no other
    // label for its rows.
    SCOPED_TRACE(c.doc);
    // json::parse throws on malformed text, which fails the test with an exception instead of a
    // field mismatch.
    Error err = Validate(json::parse(c.doc));
    ASSERT_TRUE(err);
    // As must find a ValidationError inside the error, so a plain text error with the same wording
    // fails here. The ASSERT keeps the field reads below from running on a null pointer.
    const ValidationError* fault = As<ValidationError>(err);
    ASSERT_NE(fault, nullptr);
    // Matchers and the trigger have a pinned order too. A non-boolean regex flag is reported
    // before a bad include, and so is an unknown matcher key. In a trigger object a bad include or
    // exclude list is reported before an unknown key, and in a name object an unknown key before a
    // bad regex value.
    EXPECT_EQ(fault->Code, c.code);
    EXPECT_EQ(fault->Path, c.path);
    EXPECT_EQ(fault->Message, c.message);
    // Every fault carries the definition_load phase, whatever its code.
    EXPECT_EQ(fault->Phase, "definition_load");
    // The error's own text is code, path and message joined by ": ", for example
    // SLV005_INVALID_GLOB: save_layout.discover.files: glob must not be empty.
    EXPECT_EQ(err.Text(), Sprintf("%s: %s: %s", c.code, c.path, c.message));
  }
}

// Edge values that must pass. An empty file name passes although an empty files glob fails, and so
// do an empty named value, empty files and sibling_files_same_stem matchers, empty clause lists, a
// null trigger, and a (?<slot> pattern with group 1. Read together with kFaults, the group rows
// draw the line: -0.5 and 2.7 pass while -1 and -1.5 fail. Likewise 9223372036854775807 passes
// while 1e19 and 18446744073709551615 fail.
TEST(Validate, AcceptsValidDocuments) {
  // Each entry is parsed the same way as the kFaults rows, so each must be valid JSON. The raw
  // string with j delimiters lets the pattern text hold )" without ending the literal.
  const char* const docs[] = {
      R"({"discover":"singleton"})",
      R"({"discover":{"file":""}})",
      R"({"discover":{"dir":"Saves/Slot 1"}})",
      R"({"discover":{"files":{}}})",
      R"({"discover":{"dirs":{"include":"^slot\\d+$","exclude":"(?i)backup","regex":true,"recursive":false}}})",
      R"({"discover":{"files":{"include":"[a-z]*.sav","exclude":"\\*","regex":false}}})",
      R"({"discover":"singleton","payload":[],"ignore":[],"trigger":null})",
      R"({"discover":"singleton","trigger":"same_as_payload"})",
      R"({"discover":{"dirs":"*"},"payload":["subtree",{"named":"","optional":true,"platform":[]},
          {"files":{"include":"*.dat","recursive":true},"platform":["windows","linux","macos"]},
          {"dirs":"cache"},{"sibling_files":"*.bak"},{"sibling_files_same_stem":{}}],
          "trigger":{"include":[{"files":"*.sav"}],"exclude":["subtree"]},"ignore":[{"dirs":"tmp"}],
          "name":"basename","continuity":"relpath"})",
      R"({"discover":"singleton","name":"constant:x","continuity":"constant:main"})",
      R"({"discover":{"files":"*"},"name":"stem","continuity":"basename"})",
      R"j({"discover":"singleton","name":{"regex":{"pattern":"(?<slot>\\d+)","group":1,"from":"stem"}}})j",
      R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":-0.5}}})",
      R"({"discover":"singleton","name":{"regex":{"pattern":"a","group":2.7}}})",
      R"({"discover":"singleton","continuity":{"regex":{"pattern":"a","group":9223372036854775807}}})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Error err = Validate(json::parse(doc));
    // EXPECT_FALSE goes on through every document, and streams the unexpected fault's text into
    // the report.
    EXPECT_FALSE(err) << err.Text();
  }
}

// Covers NewError without Validate. Errorf wraps the fault with %w and adds the prefix monitoring:
// layout 7:, yet As still reaches the fault. Its Error() equals the unwrapped text, so the prefix
// stays out of the fault.
TEST(ValidationError, IsFoundThroughWrappingAndAnswersInvalidArgument) {
  Error err = NewError("SLV013_INVALID_DISCOVERY_FORM", "save_layout.discover", "discover object must have exactly one key");
  EXPECT_EQ(err.Text(),
            "SLV013_INVALID_DISCOVERY_FORM: save_layout.discover: discover object must have exactly one key");
  Error wrapped = Errorf("monitoring: layout 7: %w", err);
  const ValidationError* fault = As<ValidationError>(wrapped);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Error(), err.Text());
  EXPECT_EQ(fault->Phase, "definition_load");
  // RpcErrorCode is fixed, so every fault answers with ERROR_CODE_INVALID_ARGUMENT whatever its
  // SLV code.
  EXPECT_EQ(fault->RpcErrorCode(), client::v2::ERROR_CODE_INVALID_ARGUMENT);
}

// RewriteNamedGroups changes (?<name> to (?P<name> only where it opens a group. It leaves several
// things as written: an escaped parenthesis, text inside a character class (where a leading ], a
// leading ^] and [:alpha:] do not close the class), a \Q...\E quoted span, and look-behind (?<= or
// (?<!.
TEST(Regex, AcceptsAngleBracketNamedGroupsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each pair is an input and its expected output. Rows where the two are equal prove that the
  // rewrite leaves that text alone.
  const Case cases[] = {
      {R"((?<year>\d+)-(?P<month>\d+))", R"((?P<year>\d+)-(?P<month>\d+))"},
      {R"(\(?<x>)", R"(\(?<x>)"},              // escaped parenthesis: literal text
      {R"([(?<x>])", R"([(?<x>])"},            // inside a class
      {R"([]](?<n>a))", R"([]](?P<n>a))"},     // leading ']' is a class member
      {R"([^]](?<n>a))", R"([^]](?P<n>a))"},
      {R"([[:alpha:]](?<n>a))", R"([[:alpha:]](?P<n>a))"},
      {R"(\Q(?<x>\E(?<y>b))", R"(\Q(?<x>\E(?P<y>b))"},
      {R"((?<=a)(?<!b))", R"((?<=a)(?<!b))"},  // look-behind stays (and stays refused)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteNamedGroups(c.in), c.out) << c.in;
  }
  // A pattern written with (?<n> compiles after the rewrite, and its named group counts as one
  // capturing group.
  auto re = CompileRegex(R"(slot(?<n>\d+))");
  ASSERT_TRUE(re->ok()) << re->error();
  EXPECT_EQ(re->NumberOfCapturingGroups(), 1);
  // Look-behind passes RewriteNamedGroups untouched, but CompileRegex still refuses it.
  EXPECT_FALSE(CompileRegex("(?<=a)b")->ok());
  // A back-reference to a capture, here \1, is refused as well.
  EXPECT_FALSE(CompileRegex(R"((a)\1)")->ok());
}

}  // namespace
}  // namespace vn::layoutvalidate
