// The main road as a user walks it with vn alone: vn starts the service it finds on the search
// path, signs in, browses the catalog, puts a game under monitoring, snapshots a changed save,
// finds it in the history, restores it elsewhere byte for byte, deletes it and stops the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace vn::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kEmail = "player@example.com";  // the fake backend's user
constexpr const char* kPassword = "correct horse";

// Whether `pid` is a live process (a zombie waiting for its reaper counts as gone).
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Whether a line of a text table starts with `cells`, each followed by the column gap (two
// spaces or more) or the end of the line.
bool HasRow(const std::string& output, const std::vector<std::string>& cells) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    size_t at = 0;
    bool ok = true;
    for (const auto& cell : cells) {
      if (line.compare(at, cell.size(), cell) != 0) {
        ok = false;
        break;
      }
      at += cell.size();
      if (at == line.size()) continue;
      if (line.compare(at, 2, "  ") != 0) {
        ok = false;
        break;
      }
      at = line.find_first_not_of(' ', at);
      if (at == std::string::npos) at = line.size();
    }
    if (ok) return true;
  }
  return false;
}

// Every regular file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path().string());
  }
  return out;
}

class RoadE2E : public testing::Test {
 protected:
  void SetUp() override {
    home_.Set("VN_API_URL", backend_.URL());
    // vn starts the vn-service it finds on the search path when nothing answers.
    const char* path = std::getenv("PATH");
    home_.Set("PATH", fs::path(VN_SERVICE_BIN).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  void TearDown() override {
    // The service runs in a session of its own: whatever happened, it must not outlive the test.
    if (Exists(home_.SocketPath())) Vn({"service", "stop", "--force"});
    if (service_pid_ > 0 && !WaitUntil([&] { return !Alive(service_pid_); })) kill(service_pid_, SIGKILL);
  }

  CaptureResult Vn(const std::vector<std::string>& args) { return RunVn(home_, args); }

  // `vn auth login` on a pseudo-terminal that types the password at its prompt.
  CaptureResult Login(const std::string& password) { return LoginWithVn(home_, kEmail, password); }

  // Remembers the pid of a service that `output` says vn started.
  void NoteStartedService(const std::string& output) {
    const std::string mark = "vn-service started (pid ";
    if (const size_t at = output.find(mark); at != std::string::npos) {
      service_pid_ = std::atoi(output.c_str() + at + mark.size());
    }
  }

  FakeBackend backend_;
  TempHome home_;
  pid_t service_pid_ = -1;
};

TEST_F(RoadE2E, SignInMonitorSnapshotRestoreDeleteAndStop) {
  // The save folder of the catalog's "Half Life" ({LOCALAPPDATA}/halflife/saves).
  const std::string save_dir = home_.Root() + "/data/halflife/saves";
  WriteFile(save_dir + "/slot1.sav", "level 1");

  // Nothing runs yet: signing in starts the service first.
  ASSERT_FALSE(Exists(home_.SocketPath()));
  auto login = Login(kPassword);
  NoteStartedService(login.output);
  ASSERT_EQ(login.status, 0) << login.output;
  EXPECT_GT(service_pid_, 0) << login.output;
  EXPECT_NE(login.output.find("Logged in as player@example.com"), std::string::npos) << login.output;
  EXPECT_EQ(login.output.find(kPassword), std::string::npos) << "the password was echoed or printed";

  auto status = Vn({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(LastLine(status.output), "Logged in as player@example.com");

  auto catalog = Vn({"catalog", "list"});
  ASSERT_EQ(catalog.status, 0) << catalog.output;
  EXPECT_TRUE(HasRow(catalog.output, {"ID", "NAME", "DEBOUNCE"})) << catalog.output;
  EXPECT_TRUE(HasRow(catalog.output, {"10", "Half Life", "10s"})) << catalog.output;
  EXPECT_TRUE(HasRow(catalog.output, {"20", "Valley Farm"})) << catalog.output;

  // Without a path, the catalog's location is resolved in this home.
  auto add = Vn({"add-game", "10"});
  ASSERT_EQ(add.status, 0) << add.output;
  EXPECT_EQ(LastLine(add.output), "Now monitoring Half Life at " + save_dir);
  auto games = Vn({"game", "list"});
  EXPECT_EQ(games.status, 0) << games.output;
  EXPECT_TRUE(HasRow(games.output, {"10", "Half Life", "saves", "Active", "OK"})) << games.output;

  // A changed save, with bytes a text tool would mangle, in a folder of its own too.
  WriteFile(save_dir + "/slot1.sav", std::string("level 2\0\r\n\xff\xfe", 12));
  WriteFile(save_dir + "/profiles/p1.dat", std::string(70000, 'x') + "end");
  const auto saved = Tree(save_dir);
  auto snap = Vn({"--json", "game", "snapshot", "10", "main"});
  ASSERT_EQ(snap.status, 0) << snap.output;
  const json op = LastJson(snap.output);
  ASSERT_TRUE(op.contains("snapshot_result")) << snap.output;
  EXPECT_EQ(op.value("state", ""), "OPERATION_STATE_COMPLETED") << snap.output;
  const std::string snapshot_id = op["snapshot_result"].value("snapshot_id", "");
  const std::string history_id = op["snapshot_result"].value("history_id", "");  // 64-bit: a JSON string
  ASSERT_FALSE(snapshot_id.empty()) << snap.output;
  ASSERT_FALSE(history_id.empty()) << snap.output;

  // The history follows once the service refreshed it: a stored manual entry of that snapshot.
  std::string listed;
  json entry;
  EXPECT_TRUE(WaitUntil([&] {
    auto list = Vn({"--json", "save", "list", "10", "main"});
    listed = list.output;
    for (const auto& e : LastJson(list.output).value("entries", json::array())) {
      if (e.value("history_id", "") == history_id) entry = e;
    }
    return entry.value("status", "") == "HISTORY_ENTRY_STATUS_COMPLETED";
  })) << "the snapshot never appeared in the history:\n" << listed << "\n" << entry.dump();
  EXPECT_EQ(entry.value("snapshot_id", ""), snapshot_id) << entry.dump();
  EXPECT_TRUE(entry.value("is_manual", false)) << entry.dump();
  auto table = Vn({"save", "list", "10"});  // every save of the game
  EXPECT_TRUE(HasRow(table.output, {"ID", "SNAPSHOT ID", "SIZE", "CREATED", "STATUS", "MANUAL"})) << table.output;
  EXPECT_TRUE(HasRow(table.output, {history_id, snapshot_id.substr(0, 8) + "..."})) << table.output;

  // Restored elsewhere, the history entry gives back the very bytes.
  const std::string dest = home_.Root() + "/restored";
  auto restore = Vn({"save", "restore", "10", "main", history_id, "--to", dest});
  ASSERT_EQ(restore.status, 0) << restore.output;
  EXPECT_EQ(LastLine(restore.output), "Restore complete. Files written to " + dest);
  EXPECT_EQ(Tree(dest), saved);
  EXPECT_EQ(Tree(save_dir), saved) << "a restore elsewhere touched the monitored save";
  for (const auto& name : fs::directory_iterator(home_.Root())) {
    EXPECT_EQ(name.path().filename().string().rfind("vn-restore-", 0), std::string::npos) << name.path();
  }

  auto del = Vn({"save", "delete", "10", "main", history_id});
  ASSERT_EQ(del.status, 0) << del.output;
  EXPECT_EQ(LastLine(del.output), "Deleted save history item " + history_id + ".");
  EXPECT_TRUE(WaitUntil([&] {
    auto list = Vn({"save", "list", "10", "main"});
    listed = list.output;
    return list.status == 0 && !HasRow(list.output, {history_id});
  })) << "the deleted entry is still listed:\n" << listed;

  auto stop = Vn({"service", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(LastLine(stop.output), "vn-service stopped.");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(service_pid_); })) << "the service outlived its stop";
  EXPECT_FALSE(Exists(home_.SocketPath()));
  auto after = Vn({"service", "status"});
  EXPECT_EQ(LastLine(after.output), "vn-service is not running.");

  // The next command starts it again, still signed in and still monitoring the game.
  const pid_t first = service_pid_;
  auto again = Vn({"game", "list"});
  NoteStartedService(again.output);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(service_pid_, first) << again.output;
  EXPECT_TRUE(HasRow(again.output, {"10", "Half Life", "saves", "Active", "OK"})) << again.output;
  EXPECT_EQ(LastLine(Vn({"auth", "status"}).output), "Logged in as player@example.com");
  auto last = Vn({"service", "stop"});
  EXPECT_EQ(LastLine(last.output), "vn-service stopped.") << last.output;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(service_pid_); })) << "the service outlived its stop";
}

TEST_F(RoadE2E, FailuresOnTheRoadReachTheUserWithTheirExitStatus) {
  auto wrong = Login("not the password");
  NoteStartedService(wrong.output);
  EXPECT_EQ(wrong.status, 5) << wrong.output;
  EXPECT_NE(LastLine(wrong.output).find("Error: "), std::string::npos) << wrong.output;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the start of the "Error:" line; empty: any text
  };
  const std::vector<Case> signed_out = {
      {{"catalog", "list"}, 5, ""},
      {{"game", "list"}, 5, ""},
  };
  for (const auto& c : signed_out) {
    auto r = Vn(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ":\n" << r.output;
  }

  ASSERT_EQ(Login(kPassword).status, 0);
  // Valley Farm's location ({APPDATA}/ValleyFarm/Saves) does not exist in this home.
  const std::vector<Case> signed_in = {
      {{"add-game", "20"}, 9, "Error: no canonical save paths found for game_id=20 on this OS; try --save-dir=<path>"},
      {{"add-game", "10", "--save-dir=" + home_.Root() + "/elsewhere"}, 9, "Error: save-dir \""},
      {{"catalog", "get", "999"}, 3, ""},
      {{"game", "snapshot", "10", "main"}, 3, ""},
      {{"save", "restore", "10", "main", "abc"}, 2, "Error: invalid history_id \"abc\": must be a number"},
  };
  for (const auto& c : signed_in) {
    auto r = Vn(c.args);
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    EXPECT_EQ(r.status, c.status) << cmd << ":\n" << r.output;
    EXPECT_EQ(LastLine(r.output).rfind(c.error.empty() ? "Error: " : c.error, 0), 0u) << cmd << ":\n" << r.output;
  }

  auto stop = Vn({"service", "stop", "--force"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(service_pid_); }));
}

}  // namespace
}  // namespace vn::e2e
