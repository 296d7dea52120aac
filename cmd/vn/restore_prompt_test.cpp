// `vn save restore` over a destination that exists: it asks on a terminal, refuses without one,
// and asks nothing with --force.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "fake_service.h"
#include "pty_vn.h"

namespace vn::vncli {
namespace {

namespace v2 = client::v2;
using testing::PtyVn;

// Sets up one game 7, "Alpha", with saves a and b monitored at a.sav and b.sav in the service
// directory, plus a save "cloud" with no location. It adds history entry 5 for save a and one
// completed restore operation reporting "/restored".
class RestorePromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& impl = svc.impl();
    auto* g = impl.games.add_games();
    g->set_game_id(7);
    g->set_game_name("Alpha");
    for (const char* s : {"a", "b"}) {
      auto* save = g->add_saves();
      save->set_save_id(s);
      save->set_is_monitored(true);
      save->set_monitored_location(Path(std::string(s) + ".sav"));
      // Both files exist, so a restore onto them needs a "y" answer on a terminal or --force.
      ASSERT_FALSE(AtomicWriteFile(Path(std::string(s) + ".sav"), "live"));
    }
    g->add_saves()->set_save_id("cloud");  // known only from the cloud: no path to check
    auto* e = impl.history["a"].add_entries();
    e->set_history_id(5);
    e->set_save_id("a");
    // The prompts expected below show this id cut to its first eight characters: "01234567...".
    e->set_snapshot_id("0123456789abcdef");
    v2::Operation done;
    done.set_state(v2::OPERATION_STATE_COMPLETED);
    done.mutable_restore_result()->set_restored_path("/restored");
    impl.operations = {done};
  }
  // Every file used lives under the service's directory.
  std::string Path(const std::string& name) const { return svc.dir() + "/" + name; }
  // Passes the service socket as VN_IPC_PATH and the service directory as HOME.
  std::vector<std::string> Env() { return {"VN_IPC_PATH=" + svc.socket(), "HOME=" + svc.dir()}; }
  // Counts the RestoreSnapshot calls recorded so far, under the service's lock; the count adds up
  // over every run within one check.
  int Restores() {
    std::lock_guard<std::mutex> lock(svc.impl().mu);
    return static_cast<int>(std::count(svc.impl().calls.begin(), svc.impl().calls.end(), "RestoreSnapshot"));
  }

  testing::FakeService svc;
};

// Runs vn with no terminal once per case. A refusal must exit with 2, name the destination and add
// no restore call. Otherwise vn must exit with 0 and add exactly one call.
TEST_F(RestorePromptTest, WithoutATerminalAnExistingDestinationNeedsForce) {
  struct Case {
    std::vector<std::string> extra;
    std::string refused;  // the destination named, empty when the restore goes ahead
    std::string also = "";  // what the message adds
  } cases[] = {
      {{}, Path("a.sav")},
      {{"--over", "b"}, Path("b.sav")},
      {{"--to", Path("b.sav")}, Path("b.sav")},
      {{"--to", svc.dir()}, svc.dir(), " and everything in it"},
      {{"--to", Path("new/folder")}, ""},
      {{"--over", "cloud"}, ""},
      {{"--force"}, ""},
  };
  // Cases share one service, so the expected call count carries over from case to case.
  int restores = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"save", "restore", "7", "a", "5"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(args.back());
    auto r = testing::RunProgram(VN_TEST_BINARY, args, Env());
    if (c.refused.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(Restores(), ++restores);
      continue;
    }
    // A refusal exits with 2, and the message names the path, with " and everything in it" added
    // when the destination is the directory.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("destination " + c.refused + " exists; use --force to replace it" + c.also + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Restores(), restores);
  }
}

// When the service cannot tell where the restore goes, nothing is replaced unasked.
TEST_F(RestorePromptTest, AnUnknownDestinationIsNotReplacedUnasked) {
  {
    std::lock_guard<std::mutex> lock(svc.impl().mu);
    // With the game lookup failing as "busy", vn must fail, show the reason and never call
    // RestoreSnapshot.
    svc.impl().fail["GetMonitoredGame"] = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
  }
  auto r = testing::RunProgram(VN_TEST_BINARY, {"save", "restore", "7", "a", "5"}, Env());
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  EXPECT_EQ(Restores(), 0);
}

// A save whose files beside its entry were captured too: with the entry gone and only such a
// file left, the restore still replaces something, and says what. A save not on disk goes back
// into the game's folder, where what it replaces cannot be told: it is not restored unasked.
TEST_F(RestorePromptTest, WhatIsBesideTheSaveIsNotReplacedUnasked) {
  {
    std::lock_guard<std::mutex> lock(svc.impl().mu);
    // The entry's manifest adds sibling files sharing the save's stem, and the game's location
    // becomes the service directory.
    svc.impl().history["a"].mutable_entries(0)->set_manifest_json(
        R"({"snapshot_id":"0123456789abcdef","save_layout":{"payload":["subtree",{"sibling_files_same_stem":"*"}]}})");
    svc.impl().games.mutable_games(0)->set_monitored_location(svc.dir());
  }
  // a.sav is removed and only a.meta shares its stem; b.meta belongs to another stem, so the
  // expected message names a.meta alone.
  ASSERT_EQ(::unlink(Path("a.sav").c_str()), 0);
  ASSERT_FALSE(AtomicWriteFile(Path("a.meta"), "unsaved work"));
  ASSERT_FALSE(AtomicWriteFile(Path("b.meta"), "another save's"));

  auto r = testing::RunProgram(VN_TEST_BINARY, {"save", "restore", "7", "a", "5"}, Env());
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the restore would replace " + Path("a.meta") + "; use --force to replace them\n"),
            std::string::npos)
      << r.err;
  // Save "gone" has no entry in the game, so the message speaks of files in the game's folder.
  r = testing::RunProgram(VN_TEST_BINARY, {"save", "restore", "7", "gone", "5"}, Env());
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the restore may replace files in " + svc.dir() + "; use --force to restore it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Restores(), 0);

  // On a terminal, vn asks about a.meta instead; answering "n" exits with 1 and leaves the file
  // untouched.
  PtyVn vn({"save", "restore", "7", "a", "5"}, Env());
  ASSERT_TRUE(vn.ReadUntil("Replace " + Path("a.meta") + " with snapshot 01234567...? [y/N] ")) << vn.output;
  vn.Type("n\n");
  int status = vn.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << vn.output;
  EXPECT_EQ(Restores(), 0);
  EXPECT_EQ(ReadFile(Path("a.meta")).value_or(""), "unsaved work");
}

// Three terminal runs share one service: "n" exits with 1 and adds no restore call; "yes" exits
// with 0, prints the restored path from the completed operation and brings the count to 1; --force
// asks nothing and brings it to 2.
TEST_F(RestorePromptTest, OnATerminalOnlyYesReplaces) {
  const std::string prompt = "Replace " + Path("a.sav") + " with snapshot 01234567...? [y/N] ";
  {
    PtyVn vn({"save", "restore", "7", "a", "5"}, Env());
    ASSERT_TRUE(vn.ReadUntil(prompt)) << vn.output;
    vn.Type("n\n");
    int status = vn.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << vn.output;
    EXPECT_EQ(Restores(), 0);
  }
  {
    PtyVn vn({"save", "restore", "7", "a", "5"}, Env());
    ASSERT_TRUE(vn.ReadUntil(prompt)) << vn.output;
    vn.Type("yes\n");
    int status = vn.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vn.output;
    EXPECT_NE(vn.output.find("Restore complete. Files written to /restored"), std::string::npos) << vn.output;
    EXPECT_EQ(Restores(), 1);
  }
  {
    PtyVn vn({"save", "restore", "7", "a", "5", "--force"}, Env());
    // Finish keeps reading output while it waits, so the missing prompt can be checked afterwards.
    int status = vn.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vn.output;
    EXPECT_EQ(vn.output.find("Replace "), std::string::npos) << vn.output;
    EXPECT_EQ(Restores(), 2);
  }
}

}  // namespace
}  // namespace vn::vncli
