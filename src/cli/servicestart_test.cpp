/*
 * Tests the search for vn-service, StartBackground and DialService, with small shell scripts in
 * temporary folders playing the service. StartBackground's cases run the real child on the real
 * clock and treat a file's existence as the socket answering; the long waits run on a FakeClock
 * that an Advancer thread moves on whenever something sleeps on it. DialServiceTest scripts which
 * dial succeeds by counting dials, records the retry numbers reported, and injects a start
 * function so most cases spawn nothing.
 */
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
#include "base/text.h"
#include "base/testutil.h"

namespace vn::cli {
namespace {

void WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  // The write must succeed; chmod then sets the exact mode each case needs, such as 0601, which
  // the write's own creation need not give.
  ASSERT_FALSE(AtomicWriteFile(path, "#!/bin/sh\n" + body + "\n", mode));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Both hooks return fixed values, so the search never reads the real executable path or PATH.
ServiceSearch SearchFrom(const std::string& self, const std::string& path_env) {
  return {.executable_path = [self]() -> Result<std::string> { return self; },
          .path_env = [path_env] { return path_env; }};
}

TEST(ResolveServiceBinary, SiblingFirstThenPath) {
  testutil::TempDir dir("vn-resolve");
  std::string app = dir / "app", bin = dir / "bin";
  ASSERT_FALSE(MkdirAll(app, 0755));
  ASSERT_FALSE(MkdirAll(bin, 0755));
  // A copy on the PATH folder exists in every case, so a skipped sibling falls back to
  // bin/vn-service.
  WriteScript(bin + "/vn-service", "exit 0");

  struct Case {
    std::string name;
    std::function<void()> sibling;  // what sits beside the program
    std::string path_env;
    std::string want;  // "" = not found
  };
  // Each case names what sits beside the program, the PATH given, and the path expected, with ""
  // meaning not found.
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
    // Clears the previous case's sibling, file or folder, so each case starts from an empty app
    // folder.
    ASSERT_FALSE(RemoveAll(app + "/vn-service"));
    c.sibling();
    // The program is app/vn, so the sibling checked is app/vn-service.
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

// Moves `clock` on whenever something waits on it, until `done`.
class Advancer {
 public:
  // The thread loops until done_: when BlockUntil reports a waiter on the fake clock within 20 ms,
  // it moves time on by 100 ms.
  explicit Advancer(FakeClock& clock)
      : thread_([this, &clock] {
          while (!done_) {
            if (clock.BlockUntil(1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::milliseconds(100));
          }
        }) {}
  ~Advancer() {
    // done_ is set before the join, so the thread leaves its loop at its next pass.
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(StartBackground, JudgesTheChildUntilItAnswersOrExits) {
  testutil::TempDir dir("vn-start");
  // The dial below succeeds exactly when this file exists.
  const std::string up = dir / "up";  // the stub's stand-in for a socket that answers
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
      // A loaded machine can take seconds to get a refusing service to its exit.
      {"a slow failure is still its own failure", "sleep 1; echo boom >&2; exit 3", StartOutcome::Kind::kExitedEarly,
       3, "boom", "vn-service exited early: boom"},
      {"silent success is still an early exit", "exit 0", StartOutcome::Kind::kExitedEarly, 0, "",
       "vn-service exited early"},
      {"killed by a signal", "kill -9 $$", StartOutcome::Kind::kExitedEarly, -1, "", "vn-service exited early"},
      {"a slow start that answers", "sleep 1; touch " + up + "; exec sleep 30", StartOutcome::Kind::kAnswered, 0, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file keeps an earlier case's answer from counting for this one.
    ASSERT_FALSE(RemoveAll(up));
    std::string bin = dir / "vn-service";
    WriteScript(bin, c.script);
    int failed_dials = 0;
    // on_dial_failed keeps the latest retry number, so failed_dials ends as the count of failed
    // dials.
    auto out = StartBackground(bin, {.dial = [&]() -> Error { return Exists(up) ? kOk : Error::New("refused"); },
                                     .on_dial_failed = [&](const Error&, int retry) { failed_dials = retry; }});
    ASSERT_TRUE(out) << out.error().Text();
    if (out->kind == StartOutcome::Kind::kAnswered) {
      // Detached: a session of its own, which the client's terminal does not reach.
      EXPECT_EQ(::getsid(out->pid), out->pid);
      EXPECT_NE(::getsid(out->pid), ::getsid(0));
      // The script waits a second before answering, so at least one dial must have failed first.
      EXPECT_GT(failed_dials, 0);
      ::kill(out->pid, SIGKILL);
    }
    EXPECT_EQ(out->kind, c.kind);
    // The kill -9 case expects -1, the value used when a signal ended the child.
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(out->stderr_text, c.stderr_text);
    EXPECT_EQ(out->AsError().Text(), c.error);
  }
}

TEST(StartBackground, AChildThatNeverAnswersRunsOutOfTime) {
  testutil::TempDir dir("vn-start");
  std::string bin = dir / "vn-service";
  WriteScript(bin, "exec sleep 60");
  // A fake clock lets the 30 s bound pass without 30 s of real waiting.
  FakeClock clock;
  const auto began = clock.SteadyNow();
  Result<StartOutcome> out = Fail(Error::New("not run"));
  {
    // The Advancer's scope ends before the checks, so its thread is joined before the clock is
    // read.
    Advancer advancer(clock);
    out = StartBackground(bin, {.dial = [] { return Error::New("refused"); }, .clock = &clock});
  }
  ASSERT_TRUE(out) << out.error().Text();
  ::kill(out->pid, SIGKILL);
  EXPECT_EQ(out->kind, StartOutcome::Kind::kNoAnswer);
  EXPECT_EQ(out->AsError().Text(), "vn-service (pid " + std::to_string(out->pid) + ") did not answer within 30s");
  // The fake time moved on by at least the whole bound before kNoAnswer was given.
  EXPECT_GE(clock.SteadyNow() - began, kStartAnswerBound);
}

TEST(StartBackground, AMissingProgramIsAnError) {
  // The missing program makes the spawn itself fail, the one error result StartBackground has.
  auto out = StartBackground("/nonexistent/vn-service", {.dial = [] { return kOk; }});
  ASSERT_FALSE(out);
  // The error keeps the system's ENOENT.
  EXPECT_TRUE(Is(out.error(), ENOENT)) << out.error().Text();
}

TEST(EnvironWith, ReplacesAnExistingEntry) {
  // ScopedEnv lets the test set a variable for its duration.
  testutil::ScopedEnv env;
  env.Set("VN_LOG_LEVEL", "warn");
  auto got = EnvironWith("VN_LOG_LEVEL", "debug");
  // The old "warn" entry is dropped, leaving exactly one entry for the name.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("VN_LOG_LEVEL="); }),
            1);
  EXPECT_EQ(got.back(), "VN_LOG_LEVEL=debug");
}

// Drives DialService with scripted dial results; the pauses run on a fake clock.
class DialServiceTest : public ::testing::Test {
 protected:
  // Dials fail until `succeed_at` (0 = the first dial; -1 = never).
  Result<std::shared_ptr<grpc::Channel>> Run(int succeed_at, DialServiceOptions options) {
    // Counts every dial; only the dial numbered succeed_at, counting from 0, returns a channel.
    options.dial = [this, succeed_at]() -> Result<std::shared_ptr<grpc::Channel>> {
      int n = dials++;
      // Creating a gRPC channel does not connect, so the unused socket path still gives a channel.
      if (n == succeed_at) return grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials());
      return Fail(Error::New("ipc: dial: connection refused"));
    };
    // Keeps each reported retry number in order, for checks such as {0, 1, 2}.
    options.on_dial_failed = [this](const Error&, int retry) { failures.push_back(retry); };
    options.clock = &clock;
    // The Advancer lives through the whole DialService call, so every pause on the fake clock
    // ends.
    Advancer advancer(clock);
    return DialService(options);
  }

  FakeClock clock;
  int dials = 0;
  std::vector<int> failures;
};

TEST_F(DialServiceTest, AnsweringSocketStartsNothing) {
  int starts = 0;
  // The counting start shows that an answering socket never reaches the start step.
  auto got = Run(0, {.start = [&](const std::string&, const StartOptions&) {
                       starts++;
                       return kOk;
                     }});
  ASSERT_TRUE(got);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(dials, 1);
}

TEST_F(DialServiceTest, AStartedServiceIsDialedUntilItAnswersOrTheBound) {
  testutil::TempDir dir("vn-dial");
  WriteScript(dir / "vn-service", "exit 0");
  std::string started;
  auto start = [&](const std::string& bin, const StartOptions&) {
    started = bin;
    return kOk;
  };
  // An empty PATH leaves the sibling of dir/vn-gui as the only program found; dial 3 succeeds
  // after failures 0, 1, 2.
  auto got = Run(3, {.search = SearchFrom(dir / "vn-gui", ""), .start = start});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(started, dir / "vn-service");
  EXPECT_EQ(failures, (std::vector<int>{0, 1, 2}));

  dials = 0;
  failures.clear();
  const auto began = clock.SteadyNow();
  // With no dial ever succeeding, the dials after the start run until the bound.
  got = Run(-1, {.search = SearchFrom(dir / "vn-gui", ""), .start = start});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "vn-service failed to become ready after auto-start");
  EXPECT_GE(clock.SteadyNow() - began, kStartAnswerBound);
  // The upper limit allows one longest pause beyond the deadline plus slack for the Advancer's 100
  // ms steps.
  EXPECT_LT(clock.SteadyNow() - began, kStartAnswerBound + kLongestDialPause + std::chrono::milliseconds(200));

  // The connection a start's own dial made is the one returned: nothing dials again.
  dials = 0;
  // The start's own dial is dial 1 and succeeds, so only the first dial and that one happen.
  got = Run(1, {.search = SearchFrom(dir / "vn-gui", ""),
                .start = [](const std::string&, const StartOptions& s) { return s.dial(); }});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(dials, 2);
}

TEST_F(DialServiceTest, FailureTexts) {
  testutil::TempDir dir("vn-dial");
  // No program in dir and an empty PATH give the nested not-found text.
  auto got = Run(-1, {.search = SearchFrom(dir / "vn-gui", "")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "vn-service is not running and binary not found: vn-service binary not found; ensure it is in the same "
            "directory as vn-gui or in $PATH");

  // A failure ends the start when the child exits, however slow (on the real clock here, which
  // the child's exit keeps pace with).
  WriteScript(dir / "vn-service", "sleep 1; echo 'no config' >&2; exit 2");
  // The real clock here: the script takes a second to fail, and its exit cancels the wait well
  // before the bound.
  const auto began = std::chrono::steady_clock::now();
  got = DialService({.search = SearchFrom(dir / "vn-gui", ""), .dial = []() -> Result<std::shared_ptr<grpc::Channel>> {
                       return Fail(Error::New("ipc: dial: connection refused"));
                     }});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to auto-start vn-service: vn-service exited early: no config");
  EXPECT_LT(std::chrono::steady_clock::now() - began, kStartAnswerBound);

  // exec keeps the shell's pid for sleep, so the pid written is the one to kill after the test.
  WriteScript(dir / "vn-service", "echo $$ > " + (dir / "pid") + "; exec sleep 60");
  // The child keeps running and never answers, so the fake bound runs out and DialService reports
  // not ready.
  got = Run(-1, {.search = SearchFrom(dir / "vn-gui", "")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "vn-service failed to become ready after auto-start");
  // The fake clock ran out before the child may even have written its pid.
  Result<int64_t> pid = Fail(Error::New("no pid yet"));
  // Polls the pid file every 10 ms for up to a minute of real time.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !pid && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    auto text = ReadFile(dir / "pid");
    // Parses only once the newline is there, so a half-written pid is not read.
    if (text && text->ends_with("\n")) pid = ParseInt(TrimSpace(*text));
  }
  ASSERT_TRUE(pid && *pid > 0);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace
}  // namespace vn::cli
