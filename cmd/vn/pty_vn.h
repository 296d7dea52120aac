// Test support: vn on a pseudo-terminal, for the commands that talk with a user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vn::vncli::testing {

// vn running on the slave side of a fresh pseudo-terminal as its controlling terminal.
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
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int s = ::open(slave_name_.c_str(), O_RDWR);  // becomes the controlling terminal
      ::dup2(s, 0);
      ::dup2(s, 1);
      ::dup2(s, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    probe_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyVn() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(probe_);
    ::close(master_);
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
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace vn::vncli::testing
