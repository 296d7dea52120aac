// How a client reaches vn-service when nothing answers on its socket: find the service program
// (beside the running program, else on PATH), start it detached in a new session, then dial until
// it answers, it exits, or kStartAnswerBound passes. Shared by vn and vn-gui.
//
// The contract with vn-service: it is started with no arguments; an instance that finds another
// one serving the socket writes kAlreadyRunningMarker to standard error and exits at once (a
// success for the client); any other exit before the service answers is a failure whose text is
// the child's standard error, however long the child took to fail. A loaded machine can take
// seconds to start a process, so no fixed window tells a slow failure from a slow start.
#pragma once

#include <sys/types.h>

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
// How long a started service has to answer before the start counts as failed.
inline constexpr std::chrono::seconds kStartAnswerBound{30};
// The pause before each dial after a start: it doubles from the first to the last.
inline constexpr std::chrono::milliseconds kFirstDialPause{25};
inline constexpr std::chrono::milliseconds kLongestDialPause{500};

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

// How a started child fared.
struct StartOutcome {
  enum class Kind {
    kAnswered,        // a dial succeeded while the child ran
    kAlreadyRunning,  // the child exited naming another instance
    kExitedEarly,     // the child exited for any other reason before a dial succeeded
    kNoAnswer,        // the child still runs, and no dial succeeded within kStartAnswerBound
  };
  Kind kind = Kind::kAnswered;
  pid_t pid = 0;
  int exit_code = 0;        // kExitedEarly: the exit status, -1 when a signal ended it
  std::string stderr_text;  // kExitedEarly and kAlreadyRunning: its standard error, trimmed

  bool ok() const { return kind == Kind::kAnswered || kind == Kind::kAlreadyRunning; }
  // kExitedEarly as "vn-service exited early" or "vn-service exited early: <stderr>"; kNoAnswer
  // as "vn-service (pid N) did not answer within 30s"; else success.
  Error AsError() const;
};

struct StartOptions {
  // The child's whole environment; default: ours.
  std::optional<std::vector<std::string>> env;
  // One dial of the service; the start has succeeded once it does. Required.
  std::function<Error()> dial;
  // Told of every failed dial after the start, numbered from 1.
  std::function<void(const Error& err, int retry)> on_dial_failed;
  Clock* clock = nullptr;  // the pauses between dials and the bound; default: the real clock
};

// Starts `binary` with no arguments in a new session (standard input and output on /dev/null,
// standard error captured) and dials until a dial succeeds, the child exits, or kStartAnswerBound
// passes. The child is never killed; a waiter reaps it. Only a failed spawn is an error
// ("spawn <binary>: ...").
Result<StartOutcome> StartBackground(const std::string& binary, const StartOptions& options);

// Our environment with `name` set to `value`: an existing entry is replaced, not repeated.
std::vector<std::string> EnvironWith(std::string_view name, std::string_view value);

struct DialServiceOptions {
  std::string client = "vn-gui";  // named in the not-found text
  ServiceSearch search;
  // The dial; default: ipc::Dial().
  std::function<Result<std::shared_ptr<grpc::Channel>>()> dial;
  // Starts the program found, dialing with `start` (its dial keeps the connection it makes);
  // default: StartBackground and StartOutcome::AsError. vn replaces it to print the outcome.
  std::function<Error(const std::string& binary, const StartOptions& start)> start;
  // Told of every failed dial: `retry` is 0 for the first one, then the retry's number.
  std::function<void(const Error& err, int retry)> on_dial_failed;
  Clock* clock = nullptr;        // the pauses between dials and the bound; default: the real clock
  const Logger* log = nullptr;  // when set, the program search writes its debug records there
};

// Dials the service and, when nothing answers, starts it and dials until it answers (up to
// kStartAnswerBound). Errors: "vn-service is not running and binary not found: %w", "failed to
// auto-start vn-service: %w" (around "start vn-service: %w" or the early-exit text) and
// "vn-service failed to become ready after auto-start". The caller owns and closes the connection.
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
