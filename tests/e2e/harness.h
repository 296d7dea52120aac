// The end-to-end harness: a temporary home with every folder of the programs inside it,
// vn-fake-backend on a loopback port, and helpers that start vn-service and run vn there.
// Nothing reaches the user's own folders, session bus or display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace vn::e2e {

inline constexpr auto kBound = std::chrono::seconds(30);  // generous bound for every wait

// Polls `cond` until it holds or `bound` passed.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = kBound);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);

// A temporary home: HOME, XDG_* and VN_* all point inside it; removed with everything in it.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Root() const { return root_; }
  std::string StateDir() const { return root_ + "/state/varnel"; }
  std::string CacheDir() const { return StateDir() + "/cache"; }
  std::string LogFile() const { return root_ + "/state/varnel/logs/vn-service.log"; }
  std::string SocketPath() const { return root_ + "/run/varnel/vn.sock"; }

  // Sets (or, with an empty value, removes) one variable of the programs' environment.
  void Set(const std::string& key, const std::string& value);
  std::vector<std::string> Env() const;

 private:
  std::string root_;
  std::map<std::string, std::string> env_;
};

// vn-fake-backend on 127.0.0.1, stopped (SIGTERM) and reaped when destroyed.
class FakeBackend {
 public:
  explicit FakeBackend(const std::vector<std::string>& args = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  const std::string& URL() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// vn-service (or another build of it, `program`) in a home. Destroying it kills a service still
// running.
class Service {
 public:
  explicit Service(const TempHome& home);
  Service(const TempHome& home, std::string program);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the program and waits until its log says "vn-service ready". False when it exited or
  // the bound passed first.
  bool Start();
  pid_t Pid() const;
  void Signal(int sig) const;
  // The exit status once the program ended within the bound (-1: a signal ended it).
  std::optional<int> Wait(std::chrono::milliseconds bound = kBound) const;
  std::string Stderr() const;

 private:
  const TempHome& home_;
  const std::string program_;
  std::optional<ChildProcess> child_;
};

// Runs vn (or vn-service, `program`) in the home and waits for it.
CaptureResult RunProgram(const TempHome& home, const std::string& program, const std::vector<std::string>& args);
CaptureResult RunVn(const TempHome& home, const std::vector<std::string>& args);

// The last non-empty line of `text`.
std::string LastLine(const std::string& text);
// The last line of `output` that holds a JSON document (log records and progress lines may share
// the output); null when there is none.
nlohmann::json LastJson(const std::string& output);

// `vn auth login --email` on a pseudo-terminal that types `password` at its prompt (vn reads a
// password only from a terminal).
CaptureResult LoginWithVn(const TempHome& home, const std::string& email, const std::string& password);

}  // namespace vn::e2e
