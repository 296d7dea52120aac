#include "cli/servicestart.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/testutil.h"

namespace vn::cli {
namespace {

void WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  ASSERT_FALSE(AtomicWriteFile(path, "#!/bin/sh\n" + body + "\n", mode));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

ServiceSearch SearchFrom(const std::string& self, const std::string& path_env) {
  return {.executable_path = [self]() -> Result<std::string> { return self; },
          .path_env = [path_env] { return path_env; }};
}

TEST(ResolveServiceBinary, SiblingFirstThenPath) {
  testutil::TempDir dir("vn-resolve");
  std::string app = dir / "app", bin = dir / "bin";
  ASSERT_FALSE(MkdirAll(app, 0755));
  ASSERT_FALSE(MkdirAll(bin, 0755));
  WriteScript(bin + "/vn-service", "exit 0");

  struct Case {
    std::string name;
    std::function<void()> sibling;  // what sits beside the program
    std::string path_env;
    std::string want;  // "" = not found
  };
  std::vector<Case> cases = {
      {"executable sibling wins", [&] { WriteScript(app + "/vn-service", "exit 0", 0700); }, bin, app + "/vn-service"},
      {"sibling with only the other-execute bit", [&] { WriteScript(app + "/vn-service", "exit 0", 0601); }, bin,
       app + "/vn-service"},
      {"sibling without execute bits is skipped", [&] { WriteScript(app + "/vn-service", "exit 0", 0644); }, bin,
       bin + "/vn-service"},
      {"sibling folder is skipped", [&] { ASSERT_FALSE(MkdirAll(app + "/vn-service", 0755)); }, bin,
       bin + "/vn-service"},
      {"relative PATH entries are not searched", [] {}, "bin", ""},
      {"nothing anywhere", [] {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAll(app + "/vn-service");
    c.sibling();
    auto got = ResolveServiceBinary("vn", SearchFrom(app + "/vn", c.path_env));
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "vn-service binary not found; ensure it is in the same directory as vn or in $PATH");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(StartBackground, JudgesTheFirstWindow) {
  testutil::TempDir dir("vn-start");
  struct Case {
    std::string name, script;
    StartOutcome::Kind kind;
    int exit_code;
    std::string stderr_text, error;
  };
  std::vector<Case> cases = {
      {"another instance", "echo '  vn-service is already running (pid 7)' >&2; exit 1",
       StartOutcome::Kind::kAlreadyRunning, 1, "vn-service is already running (pid 7)", ""},
      {"failure with a message", "echo boom >&2; exit 3", StartOutcome::Kind::kExitedEarly, 3, "boom",
       "vn-service exited early: boom"},
      {"silent success is still an early exit", "exit 0", StartOutcome::Kind::kExitedEarly, 0, "",
       "vn-service exited early"},
      {"killed by a signal", "kill -9 $$", StartOutcome::Kind::kExitedEarly, -1, "", "vn-service exited early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bin = dir / "vn-service";
    WriteScript(bin, c.script);
    auto out = StartBackground(bin);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->kind, c.kind);
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(out->stderr_text, c.stderr_text);
    EXPECT_EQ(out->AsError().Text(), c.error);
  }
}

TEST(StartBackground, ARunningChildIsDetachedInItsOwnSession) {
  testutil::TempDir dir("vn-start");
  std::string bin = dir / "vn-service";
  WriteScript(bin, "exec sleep 30");
  auto out = StartBackground(bin);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->kind, StartOutcome::Kind::kRunning);
  ASSERT_GT(out->pid, 0);
  EXPECT_EQ(::getsid(out->pid), out->pid);
  EXPECT_NE(::getsid(out->pid), ::getsid(0));
  ::kill(out->pid, SIGKILL);
}

TEST(StartBackground, AMissingProgramIsAnError) {
  auto out = StartBackground("/nonexistent/vn-service");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ENOENT)) << out.error().Text();
}

TEST(EnvironWith, ReplacesAnExistingEntry) {
  testutil::ScopedEnv env;
  env.Set("VN_LOG_LEVEL", "warn");
  auto got = EnvironWith("VN_LOG_LEVEL", "debug");
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("VN_LOG_LEVEL="); }),
            1);
  EXPECT_EQ(got.back(), "VN_LOG_LEVEL=debug");
}

// Drives DialService with scripted dial results; the pauses run on a fake clock.
class DialServiceTest : public ::testing::Test {
 protected:
  // Dials fail until `succeed_at` (0 = the first dial; -1 = never).
  Result<std::shared_ptr<grpc::Channel>> Run(int succeed_at, DialServiceOptions options) {
    options.dial = [this, succeed_at]() -> Result<std::shared_ptr<grpc::Channel>> {
      int n = dials++;
      if (n == succeed_at) return grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials());
      return Fail(Error::New("ipc: dial: connection refused"));
    };
    options.on_dial_failed = [this](const Error&, int retry) { failures.push_back(retry); };
    options.clock = &clock;
    std::atomic<bool> done{false};
    std::thread advancer([&] {
      while (!done) {
        if (clock.BlockUntil(1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::milliseconds(100));
      }
    });
    auto got = DialService(options);
    done = true;
    advancer.join();
    return got;
  }

  FakeClock clock;
  int dials = 0;
  std::vector<int> failures;
};

TEST_F(DialServiceTest, AnsweringSocketStartsNothing) {
  int starts = 0;
  auto got = Run(0, {.start = [&](const std::string&) {
                       starts++;
                       return kOk;
                     }});
  ASSERT_TRUE(got);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(dials, 1);
}

TEST_F(DialServiceTest, StartsThenRedialsOnTheSchedule) {
  testutil::TempDir dir("vn-dial");
  WriteScript(dir / "vn-service", "exit 0");
  std::string started;
  auto start = [&](const std::string& bin) {
    started = bin;
    return kOk;
  };
  auto got = Run(3, {.search = SearchFrom(dir / "vn-gui", ""), .start = start});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(started, dir / "vn-service");
  EXPECT_EQ(failures, (std::vector<int>{0, 1, 2}));

  dials = 0;
  failures.clear();
  got = Run(-1, {.search = SearchFrom(dir / "vn-gui", ""), .start = start});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "vn-service failed to become ready after auto-start");
  EXPECT_EQ(dials, 4);
  EXPECT_EQ(failures, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(DialServiceTest, FailureTexts) {
  testutil::TempDir dir("vn-dial");
  auto got = Run(-1, {.search = SearchFrom(dir / "vn-gui", "")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "vn-service is not running and binary not found: vn-service binary not found; ensure it is in the same "
            "directory as vn-gui or in $PATH");

  WriteScript(dir / "vn-service", "echo 'no config' >&2; exit 2");
  dials = 0;
  got = Run(-1, {.search = SearchFrom(dir / "vn-gui", "")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to auto-start vn-service: vn-service exited early: no config");
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace vn::cli
