/*
 * Tests for LookPath, SpawnDetached, RunCapture and ExecReplace that run real /bin/sh children and
 * check what they see and report. Each fixture test gets a fresh folder under /tmp from SetUp, and
 * TearDown removes it. Scripts write probe files into that folder, and the test reads them back
 * after the child has been waited for. The signal and descriptor tests change process-wide state,
 * so they restore it right after spawning.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>

#include "base/files.h"
#include "base/task.h"

namespace vn {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/vn-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The file helpers return an Error that tests false on success, hence EXPECT_FALSE/ASSERT_FALSE
  // around them.
  void TearDown() override { EXPECT_FALSE(RemoveAll(dir_)); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void MakeFile(const std::string& name, mode_t mode) {
    // Every file gets the same runnable script, so only the mode decides whether LookPath treats
    // it as executable.
    ASSERT_FALSE(AtomicWriteFile(P(name), "#!/bin/sh\nexit 0\n", mode));
  }

  std::string dir_;
};

TEST_F(ProcessTest, LookPathFindsExecutablesInAbsoluteEntries) {
  ASSERT_FALSE(MkdirAll(P("bin"), 0755));
  ASSERT_FALSE(MkdirAll(P("bin/dirtool"), 0755));
  MakeFile("bin/tool", 0755);
  MakeFile("bin/plain", 0644);
  // The entries are a missing folder, bin with a trailing slash, and a folder never created. The
  // found path must still come out with a single slash, as dir/bin/tool.
  const std::string path_env = "/nonexistent:" + P("bin") + "/:" + P("other");

  auto found = LookPath("tool", path_env);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, P("bin") + "/tool");

  // Each of these fails in its own way: no execute bit, a folder, an absent file, an empty name.
  // All must give the same not-found text, wrapping ErrNotFoundInPath.
  for (const char* name : {"plain", "dirtool", "missing", ""}) {
    auto r = LookPath(name, path_env);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), std::string("exec: \"") + name + "\": executable file not found in $PATH");
    EXPECT_TRUE(Is(r.error(), ErrNotFoundInPath));
  }

  // A name with a slash is checked as given, PATH unused.
  EXPECT_EQ(LookPath(P("bin/tool"), "").value(), P("bin/tool"));
  // Given directly, a file without an execute bit reports permission denied with EACCES, not the
  // PATH not-found error.
  auto plain = LookPath(P("bin/plain"), path_env);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "exec: \"" + P("bin/plain") + "\": permission denied");
  EXPECT_TRUE(Is(plain.error(), EACCES));
  EXPECT_FALSE(Is(plain.error(), ErrNotFoundInPath));
}

TEST_F(ProcessTest, LookPathSkipsEmptyAndRelativeEntries) {
  ASSERT_FALSE(MkdirAll(P("sub"), 0755));
  MakeFile("tool", 0755);
  MakeFile("sub/tool", 0755);
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // From inside dir_, any relative entry that was not skipped would resolve to dir_/tool or
  // dir_/sub/tool and be found.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const char* path_env : {"", ":", ".", "sub", "./sub:", "::sub::."}) {
    auto r = LookPath("tool", path_env);
    EXPECT_FALSE(r) << "PATH=" << path_env << " found " << r.value_or("");
  }
  // The leading "." is skipped and the absolute entry after it wins.
  EXPECT_EQ(LookPath("tool", std::string(".:") + dir_ + "/sub").value(), dir_ + "/sub/tool");
  ASSERT_EQ(::chdir(old), 0);
}

// A script recording what the child sees of itself into `out`.
std::string ProbeScript(const std::string& out, int leak_fd) {
  // Fields 1 and 6 of /proc/$$/stat are the pid and the session id. Equal values show the child
  // leads its own session.
  return "set -- $(cat /proc/$$/stat); echo \"pid=$1 sid=$6\" > " + out +
         "; echo \"in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" >> " + out +
         "; test -e /proc/$$/fd/" + std::to_string(leak_fd) + " && echo leaked >> " + out +
         // Read with shell builtins: while the shell waits for a child of its own it blocks every
         // signal, so a separate reader could see that transient mask.
         "; while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status >> " +
         out +
         "; echo \"foo=$FOO\" >> " + out + "; echo 'something went wrong' >&2; exit 3";
}

TEST_F(ProcessTest, SpawnDetachedChildIsCleanSessionLeader) {
  const std::string out = P("probe");
  // Our programs block SIGTERM and ignore SIGPIPE; the child must not inherit either, nor a
  // descriptor opened without close-on-exec.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {}, old_pipe;
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);
  // F_DUPFD gives a copy at descriptor 20 or above without close-on-exec, which the child must
  // still not inherit.
  int leak = ::fcntl(0, F_DUPFD, 20);
  ASSERT_GE(leak, 20);

  // The explicit environment replaces the caller's. PATH is given so the script finds cat and
  // readlink.
  auto child = SpawnDetached("/bin/sh", {"-c", ProbeScript(out, leak)},
                             std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"});

  ::close(leak);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(child->Wait(), 3);
  EXPECT_EQ(child->Exited(), 3);
  EXPECT_EQ(child->Stderr(), "something went wrong\n");

  const std::string pid = std::to_string(child->Pid());
  auto probe = ReadFile(out);
  ASSERT_TRUE(probe) << probe.error().Text();
  // glibc keeps its two internal signals (32, 33) ignored across posix_spawn; programs cannot use them.
  const std::string ign_line = "SigIgn:\t";
  auto at = probe->find(ign_line);
  ASSERT_NE(at, std::string::npos) << *probe;
  // Reads the 16 hex digits after the tab. Bit n-1 stands for signal n, so bits 31 and 32 are the
  // signals 32 and 33 named above.
  uint64_t ignored = std::stoull(probe->substr(at + ign_line.size(), 16), nullptr, 16);
  EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << *probe;
  // Masking the value with "x" lets the rest of the probe be compared exactly.
  probe->replace(at + ign_line.size(), 16, "x");
  EXPECT_EQ(*probe, "pid=" + pid + " sid=" + pid +
                        "\nin=/dev/null out=/dev/null\n"
                        "SigBlk:\t0000000000000000\nSigIgn:\tx\nfoo=bar\n");
}

TEST_F(ProcessTest, SpawnDetachedExitStatusAndCap) {
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 42", 42},
      {"kill -9 $$", -1},
      {"kill -TERM $$", -1},
  };
  // Every signal death, KILL or TERM alike, maps to -1.
  for (const auto& c : cases) {
    auto child = SpawnDetached("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ(child->Wait(), c.status) << c.script;
  }

  // With a cap of 10, "0123456789" is kept, and "abcdef" and "more" are dropped. The child still
  // exits 0.
  auto capped = SpawnDetached("/bin/sh", {"-c", "printf 0123456789abcdef >&2; printf more >&2"}, std::nullopt,
                              SpawnOptions{.stderr_cap = 10});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->Wait(), 0);
  EXPECT_EQ(capped->Stderr(), "0123456789");
}

TEST_F(ProcessTest, SpawnDetachedHandleMayGoAwayWhileRunning) {
  std::promise<int> done;
  pid_t pid;
  {
    // The child waits until the handle is gone: it reads the fifo the test opens later.
    ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
    // The child blocks opening the fifo for reading until a writer opens it, so it outlives the
    // handle's scope.
    auto child = SpawnDetached("/bin/sh", {"-c", "read x < " + P("fifo") + "; exit 7"});
    ASSERT_TRUE(child);
    pid = child->Pid();
    // The callback is registered while the handle exists and must still fire after the handle is
    // destroyed. `done` outlives it because the test waits on its future.
    child->OnExit([&done](int status) { done.set_value(status); });
    // A zero timeout only polls: the child is still blocked, so nothing is returned.
    EXPECT_EQ(child->WaitFor(std::chrono::milliseconds(0)), std::nullopt);
  }
  // Opening for writing unblocks the child's open. It reads "go" and exits 7.
  FILE* f = ::fopen(P("fifo").c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::fputs("go\n", f);
  ::fclose(f);
  EXPECT_EQ(done.get_future().get(), 7);
  // Already reaped by the waiter: no zombie left.
  int st;
  // WNOHANG returns -1 with ECHILD because the background waiter already reaped the child.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, SpawnDetachedGrandchildHoldingStderrDoesNotBlockExit) {
  // The reader has until the delay ends to take "started": seconds, well short of the sleep's minute.
  auto child = SpawnDetached("/bin/sh", {"-c", "echo started >&2; sleep 60 & exit 0"}, std::nullopt,
                             SpawnOptions{.wait_delay = std::chrono::seconds(2)});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Stderr(), "started\n");
  ::kill(-child->Pid(), SIGKILL);  // the left-behind sleep shares the child's process group
}

TEST_F(ProcessTest, SpawnFailures) {
  auto r = SpawnDetached(P("missing"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "spawn " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ENOENT));
  auto c = RunCapture(P("missing"), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ENOENT));
}

TEST_F(ProcessTest, RunCaptureMergesOutputInOrder) {
  // Both streams go into one pipe, so the lines keep the order they were written in.
  auto r = RunCapture("/bin/sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2; exit 4"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 4);
  EXPECT_EQ(r->output, "one\ntwo\nthree\nfour\n");

  auto killed = RunCapture("/bin/sh", {"-c", "echo bye; kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, -1);
  EXPECT_EQ(killed->output, "bye\n");

  auto env = RunCapture("/bin/sh", {"-c", "echo \"$A\"; cat"}, std::vector<std::string>{"A=b"});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 0);
  EXPECT_EQ(env->output, "b\n");  // stdin is /dev/null, so cat ends at once
}

TEST_F(ProcessTest, RunCaptureKillsTheChildWhenTheCallerGivesUp) {
  // The caller gives up once the child has started (it would sleep for ten minutes).
  auto [ctx, cancel] = WithCancel(Background());
  std::string pid_file = P("pid");
  // The helper cancels once the script has touched the .done file, or after 60 seconds so the test
  // cannot hang.
  Task giver_up = Go("giver-up", [&, cancel = cancel] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(pid_file + ".done") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  // With sh -c, the argument after the script becomes $0, the pid file path. exec makes the
  // recorded pid that of the sleep itself.
  auto r = RunCapture(ctx, "/bin/sh", {"-c", "echo $$ > \"$0\"; touch \"$0.done\"; exec sleep 600", pid_file});
  giver_up.Join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Text(), "run /bin/sh: context canceled");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only checks existence. ESRCH means the process is gone and reaped, whereas a zombie
  // would still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);

  // ctx is already canceled here, so the call fails before any child is started.
  EXPECT_TRUE(Is(RunCapture(ctx, "/bin/true", {}).error(), ErrCanceled));  // not even started
  auto fine = RunCapture(Background(), "/bin/sh", {"-c", "echo ok"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->output, "ok\n");
}

TEST(ExecReplaceTest, ReplacesOrReportsFailure) {
  Error err = ExecReplace("/nonexistent/prog", {"x"});
  EXPECT_EQ(err.Text(), "exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(Is(err, ENOENT));
  // EXPECT_EXIT runs the statement in a forked process, so only that process is replaced, and the
  // shell's exit 5 becomes its exit code.
  EXPECT_EXIT(ExecReplace("/bin/sh", {"-c", "exit 5"}), ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace vn
