#include "cli/servicestart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace vn::cli {
namespace {

Result<std::string> SelfExecutable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<std::string> ResolveServiceBinary(std::string_view client, const ServiceSearch& search, const Logger* log) {
  auto self = search.executable_path ? search.executable_path() : SelfExecutable();
  if (!self) {
    if (log) log->Debug("cannot determine own executable path", {Err(self.error())});
  } else {
    std::string candidate = path::Join(path::Dir(*self), kServiceBinaryName);
    bool found = IsExecutable(candidate);
    if (log) log->Debug("checking sibling binary", {F("self", *self), F("candidate", candidate), F("found", found)});
    if (found) return candidate;
  }
  std::string path_env;
  if (search.path_env) {
    path_env = search.path_env();
  } else if (const char* p = ::getenv("PATH")) {
    path_env = p;
  }
  if (auto p = LookPath(kServiceBinaryName, path_env)) {
    if (log) log->Debug("found vn-service on PATH", {F("path", *p)});
    return *p;
  }
  if (log) log->Debug("vn-service binary not found in sibling dir or PATH");
  return Fail(Errorf("vn-service binary not found; ensure it is in the same directory as %s or in $PATH", client));
}

Error StartOutcome::AsError() const {
  if (kind != Kind::kExitedEarly) return kOk;
  if (stderr_text.empty()) return Error::New("vn-service exited early");
  return Errorf("vn-service exited early: %s", stderr_text);
}

Result<StartOutcome> StartBackground(const std::string& binary, const std::optional<std::vector<std::string>>& env) {
  auto child = SpawnDetached(binary, {}, env);
  if (!child) return Fail(child.error());
  StartOutcome out;
  out.pid = child->Pid();
  std::optional<int> status = child->WaitFor(kEarlyExitWindow);
  if (!status) return out;  // still running: taken to be serving soon
  out.exit_code = *status;
  out.stderr_text = std::string(TrimSpace(child->Stderr()));
  out.kind = out.stderr_text.find(kAlreadyRunningMarker) != std::string::npos ? StartOutcome::Kind::kAlreadyRunning
                                                                               : StartOutcome::Kind::kExitedEarly;
  return out;
}

std::vector<std::string> EnvironWith(std::string_view name, std::string_view value) {
  std::vector<std::string> env;
  std::string prefix = std::string(name) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, prefix.size()) == prefix) continue;
    env.emplace_back(entry);
  }
  env.push_back(prefix + std::string(value));
  return env;
}

namespace internal {

Error DialOrStart(const DialServiceOptions& options, const std::function<Error()>& dial) {
  Error dialed = dial();
  if (dialed.ok()) return kOk;
  if (options.on_dial_failed) options.on_dial_failed(dialed, 0);

  auto binary = ResolveServiceBinary(options.client, options.search, options.log);
  if (!binary) return Errorf("vn-service is not running and binary not found: %w", binary.error());

  Error started;
  if (options.start) {
    started = options.start(*binary);
  } else if (auto outcome = StartBackground(*binary); !outcome) {
    started = Errorf("start vn-service: %w", outcome.error());
  } else {
    started = outcome->AsError();
  }
  if (!started.ok()) return Errorf("failed to auto-start vn-service: %w", started);

  Clock& clock = options.clock ? *options.clock : RealClock();
  for (size_t i = 0; i < kRetrySchedule.size(); ++i) {
    clock.Sleep(Background(), kRetrySchedule[i]);
    dialed = dial();
    if (dialed.ok()) return kOk;
    if (options.on_dial_failed) options.on_dial_failed(dialed, static_cast<int>(i) + 1);
  }
  return Error::New("vn-service failed to become ready after auto-start");
}

}  // namespace internal

}  // namespace vn::cli
