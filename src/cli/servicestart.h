// How a client reaches vn-service when nothing answers on its socket: find the service program
// (beside the running program, else on PATH), start it detached in a new session, judge its first
// 200 ms, then dial again after 500 ms, 1 s and 2 s. Shared by vn and vn-gui.
//
// The contract with vn-service: it is started with no arguments; an instance that finds another
// one serving the socket writes kAlreadyRunningMarker to standard error and exits at once (a
// success for the client); any other exit within the window is a failure whose text is the
// child's standard error; a service still running after the window is expected to answer within
// the retry schedule.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace vn {
class Clock;
class Logger;
}  // namespace vn

namespace vn::cli {

inline constexpr std::string_view kServiceBinaryName = "vn-service";
inline constexpr std::string_view kAlreadyRunningMarker = "vn-service is already running";
inline constexpr std::chrono::milliseconds kEarlyExitWindow{200};
inline constexpr std::array<std::chrono::milliseconds, 3> kRetrySchedule{
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

// What the search reads of the process; unset members read the real one (tests replace them).
struct ServiceSearch {
  std::function<Result<std::string>()> executable_path;  // default: /proc/self/exe
  std::function<std::string()> path_env;                 // default: getenv("PATH")
};

// An existing non-folder (links followed) with at least one execute bit; need not be regular.
bool IsExecutable(const std::string& path);

// The service program: "vn-service" beside the running program when IsExecutable holds for it,
// else "vn-service" on PATH. `client` names the caller in the error ("vn" or "vn-gui"):
// "vn-service binary not found; ensure it is in the same directory as <client> or in $PATH".
// With `log`, the search writes its debug records there.
Result<std::string> ResolveServiceBinary(std::string_view client, const ServiceSearch& search = {},
                                         const Logger* log = nullptr);

// How a started child fared in its first 200 ms.
struct StartOutcome {
  enum class Kind { kRunning, kAlreadyRunning, kExitedEarly };
  Kind kind = Kind::kRunning;
  pid_t pid = 0;
  int exit_code = 0;        // kExitedEarly: the exit status, -1 when a signal ended it
  std::string stderr_text;  // kExitedEarly and kAlreadyRunning: its standard error, trimmed

  bool ok() const { return kind != Kind::kExitedEarly; }
  // kExitedEarly as "vn-service exited early" or "vn-service exited early: <stderr>"; else success.
  Error AsError() const;
};

// Starts `binary` with no arguments in a new session (standard input and output on /dev/null,
// standard error captured) and waits up to the early-exit window. `env` is the child's whole
// environment (default: ours). The child is never killed; a waiter reaps it. Only a failed
// spawn is an error ("spawn <binary>: ...").
Result<StartOutcome> StartBackground(const std::string& binary,
                                     const std::optional<std::vector<std::string>>& env = std::nullopt);

// Our environment with `name` set to `value`: an existing entry is replaced, not repeated.
std::vector<std::string> EnvironWith(std::string_view name, std::string_view value);

struct DialServiceOptions {
  std::string client = "vn-gui";  // named in the not-found text
  ServiceSearch search;
  // The dial; default: ipc::Dial().
  std::function<Result<std::shared_ptr<grpc::Channel>>()> dial;
  // Starts the program found; default: StartBackground and StartOutcome::AsError. vn replaces it
  // to print the outcome.
  std::function<Error(const std::string& binary)> start;
  // Told of every failed dial: `retry` is 0 for the first one, then the retry's number.
  std::function<void(const Error& err, int retry)> on_dial_failed;
  Clock* clock = nullptr;        // the pauses between dials; default: the real clock
  const Logger* log = nullptr;  // when set, the program search writes its debug records there
};

// Dials the service and, when nothing answers, starts it and dials on the retry schedule.
// Errors: "vn-service is not running and binary not found: %w", "failed to auto-start
// vn-service: %w" (around "start vn-service: %w" or the early-exit text) and "vn-service failed
// to become ready after auto-start". The caller owns and closes the connection.
Result<std::shared_ptr<grpc::Channel>> DialService(const DialServiceOptions& options = {});

// The same for a connection of another kind: `dial` replaces options.dial.
template <typename Conn>
Result<Conn> DialServiceWith(const DialServiceOptions& options, const std::function<Result<Conn>()>& dial);

namespace internal {
// DialService's steps around a dial that keeps what it made: the error of each failed dial, the
// service's start and the retries.
Error DialOrStart(const DialServiceOptions& options, const std::function<Error()>& dial);
}  // namespace internal

template <typename Conn>
Result<Conn> DialServiceWith(const DialServiceOptions& options, const std::function<Result<Conn>()>& dial) {
  std::optional<Conn> conn;
  Error err = internal::DialOrStart(options, [&]() -> Error {
    auto got = dial();
    if (!got) return got.error();
    conn = std::move(*got);
    return kOk;
  });
  if (!err.ok()) return Fail(err);
  return std::move(*conn);
}

}  // namespace vn::cli
