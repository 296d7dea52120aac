// The service start as vn performs it, with stub service programs beside a copy of vn.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "fake_service.h"

namespace vn::vncli {
namespace {

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MkdirAll(dir / "app", 0755));
    ASSERT_FALSE(MkdirAll(dir / "bin", 0755));
    ASSERT_FALSE(CopyFile(VN_TEST_BINARY, vn, 0755));
  }
  void Stub(const std::string& path, const std::string& body, mode_t mode = 0755) {
    ASSERT_FALSE(AtomicWriteFile(path, "#!/bin/sh\n" + body + "\n", mode));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  testing::RunResult Vn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("VN_IPC_PATH=" + (dir / "run/vn.sock"));
    env.push_back("PATH=" + (dir / "bin") + ":/usr/bin:/bin");
    return testing::RunProgram(vn, args, env);
  }
  // "vn-service started (pid N)." gives N.
  static pid_t StartedPid(const std::string& out) {
    auto at = out.find("(pid ");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(ParseInt(out.substr(at + 5, out.find(')', at) - at - 5)).value_or(0));
  }

  testutil::TempDir dir{"vn-start"};
  std::string vn = dir / "app/vn";
};

TEST_F(StartTest, OutcomeTable) {
  struct Case {
    std::string name, script;
    bool json;
    int code;
    std::string out, err;  // err: the end of standard error
  };
  std::vector<Case> cases = {
      {"already running", "echo 'vn-service is already running' >&2; exit 1", false, 0,
       "vn-service is already running.\n", ""},
      {"already running, json", "echo 'vn-service is already running' >&2; exit 1", true, 0,
       "{\"status\":\"already_running\"}\n", ""},
      {"failure", "echo boom >&2; exit 3", false, 1, "", "Error: vn-service failed to start (exit 3): boom\n"},
      {"failure, json", "echo boom >&2; exit 3", true, 0, "{\"error\":\"boom\",\"exit_code\":3,\"status\":\"failed\"}\n",
       ""},
      {"silent exit", "exit 0", false, 1, "", "Error: vn-service failed to start (exit 0)\n"},
      // On a loaded machine a refusing service can take seconds to exit: its reason still shows.
      {"slow failure", "sleep 1; echo boom >&2; exit 3", false, 1, "",
       "Error: vn-service failed to start (exit 3): boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub(dir / "app/vn-service", c.script);
    std::vector<std::string> args = {"service", "start"};
    if (c.json) args.push_back("--json");
    auto r = Vn(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
}

TEST_F(StartTest, ARunningServiceIsStartedInItsOwnSession) {
  testing::FakeService svc;
  // "Started" is said once the service answers: the stub serves after a while, then keeps running.
  Stub(dir / "app/vn-service", "sleep 1; mkdir -p -m 700 " + (dir / "run") + " && ln -s " + svc.socket() + " " +
                                   (dir / "run/vn.sock") + " && exec sleep 30");
  auto r = Vn({"service", "start"});
  EXPECT_EQ(r.code, 0) << r.err;
  pid_t pid = StartedPid(r.out);
  ASSERT_GT(pid, 0) << r.out;
  EXPECT_EQ(r.out, "vn-service started (pid " + std::to_string(pid) + ").\n");
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
}

TEST_F(StartTest, ProgramSearch) {
  // Without any execute bit the sibling is skipped and PATH is used.
  Stub(dir / "app/vn-service", "echo sibling >&2; exit 3", 0644);
  Stub(dir / "bin/vn-service", "echo from-path >&2; exit 3");
  auto r = Vn({"service", "start"});
  EXPECT_TRUE(r.err.ends_with("Error: vn-service failed to start (exit 3): from-path\n")) << r.err;

  ASSERT_FALSE(RemoveAll(dir / "bin/vn-service"));
  r = Vn({"service", "start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: vn-service binary not found; ensure it is in the same directory as vn or in "
                              "$PATH\n"))
      << r.err;
}

TEST_F(StartTest, VerboseReplacesTheLogLevelOfTheChild) {
  Stub(dir / "app/vn-service", "echo \"$(env | grep -c '^VN_LOG_LEVEL=') $VN_LOG_LEVEL\" >&2; exit 3");
  auto r = Vn({"service", "start", "-v"}, {"VN_LOG_LEVEL=warn"});
  EXPECT_TRUE(r.err.ends_with("Error: vn-service failed to start (exit 3): 1 debug\n")) << r.err;
}

TEST_F(StartTest, CommandsStartTheServiceWhenNothingAnswers) {
  testing::FakeService svc;
  auto* g = svc.impl().games.add_games();
  g->set_game_id(7);
  g->set_game_name("Omega");
  // The stub "serves" by linking the fake's socket where vn looks, then keeps running.
  Stub(dir / "app/vn-service",
       "mkdir -p -m 700 " + (dir / "run") + " && ln -s " + svc.socket() + " " + (dir / "run/vn.sock") +
           " && exec sleep 30");
  auto r = Vn({"game", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  pid_t pid = StartedPid(r.out);
  ASSERT_GT(pid, 0) << r.out;
  EXPECT_EQ(r.out, "vn-service started (pid " + std::to_string(pid) +
                       ").\nGAME ID  GAME NAME  SAVE ID  STATUS   HEALTH\n7        Omega      .        Unknown  Unknown\n");
  ::kill(pid, SIGKILL);

  // A start that fails says why, and the command ends at once: no dial waits for a service that
  // is gone, also when the failure is reported as a document.
  ASSERT_FALSE(RemoveAll(dir / "run"));
  Stub(dir / "app/vn-service", "echo 'socket dir not private' >&2; exit 3");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"game", "list", "-v"};
    if (json) args.push_back("--json");
    r = Vn(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, json ? "{\"error\":\"socket dir not private\",\"exit_code\":3,\"status\":\"failed\"}\n" : "");
    EXPECT_TRUE(r.err.ends_with("Error: vn-service failed to start (exit 3): socket dir not private\n")) << r.err;
    // The start dials until the child answers or exits (a slow machine sees a retry or two first);
    // once it has exited, nothing dials again.
    const size_t exited = r.err.find("vn-service exited before it answered");
    ASSERT_NE(exited, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dial", exited), std::string::npos) << r.err;
  }
  // Without any service program the advice stays.
  ASSERT_FALSE(RemoveAll(dir / "app/vn-service"));
  r = Vn({"game", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: vn-service is not running; start it with `vn service start` or ensure vn and "
                              "vn-service are in the same directory for auto-start.\n"))
      << r.err;
}

TEST_F(StartTest, AServiceThatAnswersIsNotStartedAgain) {
  testing::FakeService svc;
  // Like a loaded machine's vn-service: a second instance reaches its instance check only after
  // the early-exit window.
  const std::string runs = dir / "runs";
  Stub(dir / "app/vn-service",
       "echo run >> " + runs + "; sleep 1; if [ -e " + (dir / "run/vn.sock") +
           " ]; then echo 'vn-service is already running' >&2; exit 1; fi; mkdir -p -m 700 " + (dir / "run") +
           " && ln -s " + svc.socket() + " " + (dir / "run/vn.sock") + " && exec sleep 30");
  auto r = Vn({"service", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  pid_t pid = StartedPid(r.out);
  ASSERT_GT(pid, 0) << r.out;
  for (int i = 0; i < 2000 && ::access((dir / "run/vn.sock").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::access((dir / "run/vn.sock").c_str(), F_OK), 0) << "the first service never served";
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"service", "start"};
    if (json) args.push_back("--json");
    r = Vn(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, json ? "{\"status\":\"already_running\"}\n" : "vn-service is already running.\n");
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(*ReadFile(runs), "run\n");  // nothing else was started
}

}  // namespace
}  // namespace vn::vncli
