// Finding and starting other programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vn {

// Wrapped by LookPath when no executable was found: "exec: %q: executable file not found in $PATH".
extern const Error ErrNotFoundInPath;

// Finds the executable `name` in the colon-separated `path_env` (the caller passes getenv("PATH")).
// Empty and relative entries are skipped: they would resolve against the current folder. A name
// containing '/' is checked directly and returned as given. "Executable" means a non-folder with
// an execute bit that access(X_OK) accepts.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

struct SpawnOptions {
  // Standard error bytes kept; the first bytes up to the cap are kept, later ones dropped.
  size_t stderr_cap = 64 * 1024;
  // How long the exit is held back after the child ended while something it left behind
  // (a grandchild) still holds its standard error open.
  std::chrono::milliseconds wait_delay{2000};
};

// A child started by SpawnDetached. A background waiter reaps it (no zombies) and records its
// exit status once it ended and its standard error was read to the end. Destroying the handle
// while the child runs is fine: the waiter keeps running on its own and the child is never killed.
class ChildProcess {
 public:
  struct State;

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ~ChildProcess();

  pid_t Pid() const;
  // The exit status when the child ended within `timeout`: the exit code, or -1 when a signal ended it.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) const;
  // Blocks until the child ended; returns its exit status as WaitFor does.
  int Wait() const;
  // The exit status if the child already ended.
  std::optional<int> Exited() const;
  // Calls `fn(status)` once the child ended: from the waiter's thread, or at once when it already
  // ended. Keep `fn` short (e.g. a TrySend into a channel).
  void OnExit(std::function<void(int)> fn) const;
  // Standard error captured so far (all of it, up to the cap, once the child ended).
  std::string Stderr() const;

  explicit ChildProcess(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Starts `program` (a path; use LookPath for bare names) with argv = {program, args...} in a new
// session (POSIX_SPAWN_SETSID), with an empty signal mask and default signal dispositions, standard
// input and output on /dev/null, standard error captured, and no other inherited descriptors.
// `env` is the full environment ("K=V" entries); without it the caller's environment is used.
// Errors: "spawn <program>: ..." (errno kept).
Result<ChildProcess> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& env = std::nullopt,
                                   const SpawnOptions& options = {});

struct CaptureResult {
  int status = 0;       // exit code, or -1 when a signal ended the program
  std::string output;  // standard output and standard error interleaved as written
};

// Runs `program` (a path) with argv = {program, args...} and waits for it. Standard output and
// standard error share one pipe so their order is kept; standard input is /dev/null. The child
// stays in the caller's session. An error only when the program could not be run at all
// ("spawn <program>: ...", "read output: ...").
Result<CaptureResult> RunCapture(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& env = std::nullopt);
// The same, bounded by `ctx`: when ctx is done first the child is killed (SIGKILL) and reaped, and the
// error is "run <program>: " wrapping ctx.Err(). For helpers that may hang (systemctl, xdg-open).
Result<CaptureResult> RunCapture(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& env = std::nullopt);

// Replaces the running program with `program` (a path), argv = {program, args...}, keeping the
// environment. Returns only on failure: "exec <program>: ...".
Error ExecReplace(const std::string& program, const std::vector<std::string>& args);

}  // namespace vn
