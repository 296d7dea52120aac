// Test support: vn on a pseudo-terminal, for the commands that talk with a user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vn::vncli::testing {

// vn running on the slave side of a fresh pseudo-terminal, as the foreground job of a session
// whose leader stays beside it, as under a shell: its process group is not orphaned, so a
// terminal stop (Ctrl-Z) really stops it. The leader ends the way vn ended.
class PtyVn {
 public:
  PtyVn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("openpt");
    slave_name_ = ::ptsname(master_);
    std::vector<std::string> argv_s = {VN_TEST_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = env;
    env_s.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pids[2];
    if (::pipe2(pids, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int s = ::open(slave_name_.c_str(), O_RDWR);  // becomes the controlling terminal
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);  // a quit must leave no core file behind
      pid_t vn = ::fork();
      if (vn == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);  // taking the terminal from the background
        ::tcsetpgrp(s, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::dup2(s, 0);
        ::dup2(s, 1);
        ::dup2(s, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      ::close(s);
      (void)!::write(pids[1], &vn, sizeof vn);
      int status = 0;
      while (::waitpid(vn, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    ::close(pids[1]);
    if (::read(pids[0], &vn_pid_, sizeof vn_pid_) != sizeof vn_pid_) vn_pid_ = -1;
    ::close(pids[0]);
    probe_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyVn() {
    if (pid_ > 0 && !reaped_) {
      if (vn_pid_ > 0) ::kill(vn_pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(probe_);
    ::close(master_);
  }

  pid_t VnPid() const { return vn_pid_; }
  // Waits (10 s at most) until vn is stopped (`stopped`) or running again.
  bool WaitStopped(bool stopped) const {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream f("/proc/" + std::to_string(vn_pid_) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'T') == stopped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reads the terminal until `text` appeared (true) or 10 s passed.
  bool ReadUntil(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || ReadSome(100) < 0) return output.find(text) != std::string::npos;
    }
    return true;
  }
  // 1: read something, 0: nothing within the time, -1: the terminal closed.
  int ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return -1;
    output.append(buf, static_cast<size_t>(n));
    return 1;
  }
  bool Echo() const {
    termios t{};
    ::tcgetattr(probe_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (10 s at most) until echo is `on`.
  bool WaitEcho(bool on) {
    for (int i = 0; i < 1000; ++i) {
      if (Echo() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads whatever is left and reaps vn (waiting 20 s at most); returns its wait status.
  int Finish() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int r = ReadSome(100);
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        while (ReadSome(0) == 1) {
        }
        return status_;
      }
      if (r < 0) break;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
  }

  std::string output;

 private:
  int master_ = -1, probe_ = -1;
  std::string slave_name_;
  pid_t pid_ = -1;     // the session's leader
  pid_t vn_pid_ = -1;  // vn, its foreground job
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace vn::vncli::testing
