/*
 * Table-driven checks of Parse over a small tree: a root "vn" with three persistent options, a
 * "save" group with list and restore leaves, a "game" group with one list leaf, and a "version"
 * leaf. Each case parses against a fresh tree. It then either compares the error text exactly, or
 * checks the command path, the arguments, the help flag, the chosen option values and the options
 * marked as given. A second check reads values back through the typed getters.
 */
#include "parser.h"

#include <gtest/gtest.h>

namespace vn::vncli {
namespace {

using Kind = Option::Kind;

// The no-op run makes Parse treat the node as a leaf with an argument range, not as a group.
std::unique_ptr<Command> Leaf(std::string use, int min, int max, std::vector<Option> opts = {}) {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->min_args = min;
  c->max_args = max;
  c->options = std::move(opts);
  c->run = [](Invocation&) { return kOk; };
  return c;
}

// "save" and "game" get no run, so they act as groups: alone they ask for help, and an extra word
// is an unknown command.
std::unique_ptr<Command> Tree() {
  auto root = std::make_unique<Command>();
  root->use = "vn";
  // All three are persistent, so they are accepted after any command word; only verbose has a
  // short letter.
  root->options = {{.name = "json", .kind = Kind::kBool, .def = "false", .persistent = true},
                   {.name = "timeout", .kind = Kind::kDuration, .def = "5m0s", .persistent = true},
                   {.name = "verbose", .short_name = 'v', .kind = Kind::kBool, .def = "false", .persistent = true}};
  auto save = std::make_unique<Command>();
  save->use = "save";
  save->Add(Leaf("list <game_id> [<save_id>]", 1, 2, {{.name = "limit", .kind = Kind::kInt, .def = "0"}}));
  // Add returns a reference to the child now owned by save, so its exclusive groups can be set
  // after the move.
  auto& restore = save->Add(Leaf("restore <game_id> <save_id> <history_id>", 3, 3,
                                 {{.name = "force", .kind = Kind::kBool, .def = "false"},
                                  {.name = "over", .kind = Kind::kString},
                                  {.name = "to", .kind = Kind::kString}}));
  restore.exclusive = {{"over", "to"}};
  root->Add(std::move(save));
  auto game = std::make_unique<Command>();
  game->use = "game";
  game->Add(Leaf("list", 0, 0));
  root->Add(std::move(game));
  root->Add(Leaf("version", 0, 0));
  return root;
}

TEST(Parse, Table) {
  struct Case {
    std::vector<std::string> args;
    // For error cases the path is never compared, because those cases stop after the message
    // check.
    std::string path;                               // command reached ("" when an error is wanted)
    std::vector<std::string> positional;            // its arguments
    // Only the listed keys are compared, as text through String, so the default "5m0s" is expected
    // verbatim.
    std::map<std::string, std::string> values;      // option values to check
    // Checked only one way: an option missing from this list may still be marked as given, as in
    // the "--timeout=1h30m" case.
    std::vector<std::string> changed;               // options given
    bool help = false;
    std::string error;
  };
  std::vector<Case> cases = {
      {{}, "vn", {}, {}, {}, true},
      {{"game"}, "vn game", {}, {}, {}, true},
      {{"game", "list"}, "vn game list", {}, {{"json", "false"}, {"timeout", "5m0s"}}},
      {{"--json", "game", "list"}, "vn game list", {}, {{"json", "true"}}, {"json"}},
      {{"game", "list", "--json"}, "vn game list", {}, {{"json", "true"}}, {"json"}},
      {{"game", "--json=false", "list"}, "vn game list", {}, {{"json", "false"}}, {"json"}},
      {{"-v", "version"}, "vn version", {}, {{"verbose", "true"}}, {"verbose"}},
      {{"version", "--timeout", "90s"}, "vn version", {}, {{"timeout", "90s"}}, {"timeout"}},
      {{"version", "--timeout=1h30m"}, "vn version", {}, {{"timeout", "1h30m"}}},
      // A positional equal to a command name stays a positional.
      {{"save", "list", "5", "list"}, "vn save list", {"5", "list"}},
      {{"save", "restore", "--", "1", "game", "-3"}, "vn save restore", {"1", "game", "-3"}},
      {{"save", "restore", "1", "s", "2", "--over="}, "vn save restore", {"1", "s", "2"}, {{"over", ""}}, {"over"}},
      {{"save", "restore", "1", "s", "2", "--to", "dir"}, "vn save restore", {"1", "s", "2"}, {{"to", "dir"}}},
      {{"save", "list", "1", "--limit", "-1"}, "vn save list", {"1"}, {{"limit", "-1"}}},
      {{"save", "list", "--help"}, "vn save list", {}, {}, {}, true},
      {{"help", "save", "list"}, "vn save list", {}, {}, {}, true},
      {{"save", "list", "-h", "x", "y", "z"}, "vn save list", {"x", "y", "z"}, {}, {}, true},
      // Errors, in the parser's own words.
      {{"bogus"}, "", {}, {}, {}, false, "unknown command \"bogus\" for \"vn\""},
      {{"game", "bogus"}, "", {}, {}, {}, false, "unknown command \"bogus\" for \"vn game\""},
      {{"game", "list", "extra"}, "", {}, {}, {}, false, "unknown command \"extra\" for \"vn game list\""},
      {{"save", "restore", "1", "2"}, "", {}, {}, {}, false, "accepts 3 arg(s), received 2"},
      {{"save", "list"}, "", {}, {}, {}, false, "accepts between 1 and 2 arg(s), received 0"},
      {{"save", "list", "1", "2", "3"}, "", {}, {}, {}, false, "accepts between 1 and 2 arg(s), received 3"},
      {{"game", "list", "--nope"}, "", {}, {}, {}, false, "unknown flag: --nope"},
      {{"game", "list", "-x"}, "", {}, {}, {}, false, "unknown shorthand flag: 'x' in -x"},
      {{"game", "--limit=1", "list"}, "", {}, {}, {}, false, "unknown flag: --limit"},
      {{"version", "--timeout"}, "", {}, {}, {}, false, "flag needs an argument: --timeout"},
      {{"version", "--timeout=soon"}, "", {}, {}, {}, false,
       "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
      {{"version", "--json=maybe"}, "", {}, {}, {}, false,
       "invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"save", "restore", "1", "s", "2", "--over", "a", "--to", "b"}, "", {}, {}, {}, false,
       "if any flags in the group [over to] are set none of the others can be; [over to] were all set"},
  };
  // The joined words label any failure inside this case.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto root = Tree();
    auto got = Parse(*root, c.args);
    // An error case must fail, and its message must match in full.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->command->Path(), c.path);
    EXPECT_EQ(got->args, c.positional);
    EXPECT_EQ(got->help, c.help);
    // Each listed option must read back as exactly this text.
    for (const auto& [k, v] : c.values) EXPECT_EQ(got->String(k), v) << k;
    for (const auto& k : c.changed) EXPECT_TRUE(got->Changed(k)) << k;
  }
}

// The getters parse the stored text: "--limit=7" gives 7, "1m30s" gives 90 seconds and "-v" stores
// "true". json keeps its default "false", reads as false and is not marked as given.
TEST(Parse, TypedValues) {
  auto root = Tree();
  auto got = Parse(*root, {"save", "list", "1", "--limit=7", "--timeout=1m30s", "-v"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Int("limit"), 7);
  EXPECT_EQ(got->Duration("timeout"), std::chrono::seconds(90));
  EXPECT_TRUE(got->Bool("verbose"));
  EXPECT_FALSE(got->Bool("json"));
  EXPECT_FALSE(got->Changed("json"));
}

}  // namespace
}  // namespace vn::vncli
