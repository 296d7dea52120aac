/*
 * Builds a throwaway home and the processes that the end-to-end tests run inside it. TempHome
 * creates the folder and keeps the environment map that every spawned program gets through Env().
 * FakeBackend starts the fake backend and reads its URL from the first line it writes to stdout.
 * Service holds a reference to its TempHome, so the home must outlive it; Start finds readiness by
 * searching the home's log file. RunProgram, RunVn and LoginWithVn run a command to completion,
 * and LastLine and LastJson pick results out of its output.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vn::e2e {

namespace fs = std::filesystem;

// The condition is checked before the clock, so a condition that holds on the last check still
// counts, even past the bound. Checks are 20 ms apart.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A missing or unreadable file gives an empty string, so Service::Start counts a log not yet
// written as size 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // Parent folders are created first, so tests can write saves into folders that do not exist yet.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat counts a dangling symlink as existing.
  return lstat(path.c_str(), &st) == 0;
}

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "vn-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl then names the created folder.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ + "/run");
  // The XDG base directory rules require a runtime folder to be private to its owner (mode 0700).
  chmod((root_ + "/run").c_str(), 0700);
  env_ = {
      {"HOME", root_},
      {"XDG_RUNTIME_DIR", root_ + "/run"},
      {"XDG_STATE_HOME", root_ + "/state"},
      {"XDG_CONFIG_HOME", root_ + "/config"},
      {"XDG_CACHE_HOME", root_ + "/cache"},
      {"XDG_DATA_HOME", root_ + "/data"},
      {"TMPDIR", root_},
      {"LANG", "C.UTF-8"},
  };
  // Only PATH is taken from this process; nothing else of the caller's environment reaches the
  // programs.
  if (const char* p = std::getenv("PATH")) env_["PATH"] = p;
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::Set(const std::string& key, const std::string& value) {
  // An empty value removes the variable, so a variable can never be set to the empty string.
  if (value.empty()) {
    env_.erase(key);
  } else {
    env_[key] = value;
  }
}

std::vector<std::string> TempHome::Env() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : env_) out.push_back(k + "=" + v);
  return out;
}

FakeBackend::FakeBackend(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on fd 1 does not inherit close-on-exec, so the child keeps only its stdout end
  // of the pipe.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> argv_s = {VN_FAKE_BACKEND_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, VN_FAKE_BACKEND_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, read returns 0 once the child exits, which ends the loop.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("spawn vn-fake-backend failed");
  }
  // The first line of its output is its base URL.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Only the text before the first newline is kept; output with no newline within kBound is used
  // whole.
  url_ = line.substr(0, line.find('\n'));
  if (url_.empty()) throw std::runtime_error("vn-fake-backend printed no URL");
}

FakeBackend::~FakeBackend() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

Service::Service(const TempHome& home) : Service(home, VN_SERVICE_BIN) {}

Service::Service(const TempHome& home, std::string program) : home_(home), program_(std::move(program)) {}

Service::~Service() {
  // SIGKILL is sent only to a child that is still running, and Wait then reaps it.
  if (child_ && !child_->Exited()) {
    kill(child_->Pid(), SIGKILL);
    child_->Wait();
  }
}

bool Service::Start() {
  // The log file is appended to: only what this run writes counts.
  const size_t before = ReadFile(home_.LogFile()).size();
  auto c = SpawnDetached(program_, {}, home_.Env());
  if (!c) return false;
  child_.emplace(std::move(*c));
  // WaitUntil also returns true when the child exits; the check after && turns that case into
  // false.
  return WaitUntil([&] {
    return child_->Exited() ||
           ReadFile(home_.LogFile()).find("\"vn-service ready\"", before) != std::string::npos;
  }) && !child_->Exited();
}

pid_t Service::Pid() const { return child_ ? child_->Pid() : -1; }

void Service::Signal(int sig) const {
  if (child_) kill(child_->Pid(), sig);
}

std::optional<int> Service::Wait(std::chrono::milliseconds bound) const {
  if (!child_) return std::nullopt;
  return child_->WaitFor(bound);
}

std::string Service::Stderr() const { return child_ ? child_->Stderr() : std::string(); }

CaptureResult RunProgram(const TempHome& home, const std::string& program, const std::vector<std::string>& args) {
  auto r = RunCapture(program, args, home.Env());
  // Status -2 marks a program that could not be run, and the output then holds the error text.
  if (!r) return {.status = -2, .output = r.error().Text()};
  return *r;
}

CaptureResult RunVn(const TempHome& home, const std::vector<std::string>& args) {
  return RunProgram(home, VN_CLI_BIN, args);
}

// Trailing newlines are removed first, so "a\nb\n\n" gives "b".
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

nlohmann::json LastJson(const std::string& output) {
  nlohmann::json doc;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // Only the text after the last carriage return is kept, so for "50%\r{...}" just the JSON part
    // is parsed.
    if (const size_t cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    // Parsing is done without exceptions; a later line that starts with '{' replaces whatever an
    // earlier line gave.
    if (!line.empty() && line.front() == '{') doc = nlohmann::json::parse(line, nullptr, false);
    start = end + 1;
  }
  return doc;
}

CaptureResult LoginWithVn(const TempHome& home, const std::string& email, const std::string& password) {
  return RunProgram(home, "/usr/bin/python3",
                    {VN_SOURCE_DIR "/scripts/demo.d/answer-prompt", "Password:", password, VN_CLI_BIN, "auth",
                     "login", "--email", email});
}

}  // namespace vn::e2e
