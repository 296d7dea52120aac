/*
 * Finds the vn-service program, starts it detached and dials it until it answers, then turns the
 * outcome into success or an error for the client. ResolveServiceBinary tries the running
 * program's own folder before PATH. StartBackground spawns the child and runs DialUntil against a
 * context that the child's exit cancels, so a failing child ends the wait at once rather than at
 * the bound. DialOrStart dials first, and only on failure resolves, starts and, when the child
 * gave way to another instance, dials again up to kStartAnswerBound. EnvironWith builds a whole
 * environment for a child.
 */
#include "cli/servicestart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

// The POSIX environment array, read by EnvironWith; it is declared here because the headers need
// not declare it.
extern char** environ;

namespace vn::cli {
namespace {

Result<std::string> SelfExecutable() {
  std::string buf(PATH_MAX, '\0');
  // readlink writes no terminating NUL and stops at buf.size() bytes, so only the count n tells
  // how much of buf is the path.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  // Shrinks the PATH_MAX buffer to the n bytes written, dropping the trailing NUL fill.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

bool IsExecutable(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable file counts; a missing path, or any
  // stat failure, gives false.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  // Any one execute bit suffices, whoever owns the file: mode 0601 passes through S_IXOTH, while
  // 0644 fails.
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<std::string> ResolveServiceBinary(std::string_view client, const ServiceSearch& search, const Logger* log) {
  // The injected hook, when set, replaces /proc/self/exe, so tests control the folder searched
  // first.
  auto self = search.executable_path ? search.executable_path() : SelfExecutable();
  // Not knowing our own path is no error: the search just goes on to PATH.
  if (!self) {
    if (log) log->Debug("cannot determine own executable path", {Err(self.error())});
  } else {
    // For a self of /opt/vn/bin/vn the candidate is /opt/vn/bin/vn-service.
    std::string candidate = path::Join(path::Dir(*self), kServiceBinaryName);
    bool found = IsExecutable(candidate);
    if (log) log->Debug("checking sibling binary", {F("self", *self), F("candidate", candidate), F("found", found)});
    if (found) return candidate;
  }
  std::string path_env;
  // An injected path_env wins even when it returns an empty string; with no hook an unset PATH
  // also leaves path_env empty.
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
  // `client` only fills the message text, e.g. "... same directory as vn or in $PATH".
  return Fail(Errorf("vn-service binary not found; ensure it is in the same directory as %s or in $PATH", client));
}

Error StartOutcome::AsError() const {
  // kAnswered and kAlreadyRunning are both success; kExitedEarly leaves the switch to build its
  // text below.
  switch (kind) {
    case Kind::kAnswered:
    case Kind::kAlreadyRunning:
      return kOk;
    case Kind::kNoAnswer:
      return Errorf("vn-service (pid %d) did not answer within %s", pid, FormatDuration(kStartAnswerBound));
    case Kind::kExitedEarly:
      break;
  }
  // An empty trimmed stderr, as after a silent exit 0 or a SIGKILL, gives the bare text.
  if (stderr_text.empty()) return Error::New("vn-service exited early");
  return Errorf("vn-service exited early: %s", stderr_text);
}

namespace {

// Dials after pauses that double up to kLongestDialPause, until a dial succeeds (true), `stop` is
// done or `deadline` passes (false). `retry` numbers the dials.
bool DialUntil(Clock& clock, const Context& stop, SteadyTime deadline, const std::function<Error()>& dial,
               const std::function<void(const Error&, int)>& on_failed, int& retry) {
  // The pauses run 25, 50, 100, 200, 400, then 500 ms for every later dial; the first dial comes
  // only after the first pause.
  std::chrono::nanoseconds pause = kFirstDialPause;
  for (;;) {
    // Time left is recomputed each pass, so the last sleep is cut to end at the deadline rather
    // than overshoot it.
    const std::chrono::nanoseconds left = deadline - clock.SteadyNow();
    if (left <= std::chrono::nanoseconds(0)) return false;
    // Sleep fails once `stop` is done, e.g. when the child exited, and the loop ends without
    // another dial.
    if (!clock.Sleep(stop, std::min(pause, left)).ok()) return false;
    Error dialed = dial();
    if (dialed.ok()) return true;
    // retry is incremented before the report, so a caller starting it at 0 sees the failed dials
    // numbered 1, 2, 3.
    if (on_failed) on_failed(dialed, ++retry);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestDialPause);
  }
}

}  // namespace

Result<StartOutcome> StartBackground(const std::string& binary, const StartOptions& options) {
  // No arguments are passed; an unset options.env leaves SpawnDetached to give the child our
  // environment.
  auto child = SpawnDetached(binary, {}, options.env);
  // A failed spawn is the only error result; every later outcome is reported through StartOutcome.
  if (!child) return Fail(child.error());
  StartOutcome out;
  out.pid = child->Pid();
  Clock& clock = options.clock ? *options.clock : RealClock();
  // The deadline is fixed once, before any dial, so the pauses and dials all fit inside
  // kStartAnswerBound.
  const SteadyTime deadline = clock.SteadyNow() + kStartAnswerBound;
  // The child outlives this call, and may end while the program itself ends: once the call
  // returned, its exit touches nothing but the guard.
  struct ExitGuard {
    std::mutex mu;
    CancelFunc mark_exited;
  };
  // Shared ownership lets the OnExit callback keep the guard alive after this call has returned
  // and its locals are gone.
  auto guard = std::make_shared<ExitGuard>();
  // `exited` becomes done when mark_exited runs; handed to DialUntil as its stop, it cuts short
  // the sleep between dials.
  auto [exited, mark_exited] = WithCancel(Background());
  guard->mark_exited = mark_exited;
  // The exit callback may run at any time on another thread; taking mu orders it against Disarm,
  // so it either cancels `exited` or finds nullptr.
  child->OnExit([guard](int) {
    std::lock_guard lock(guard->mu);
    if (guard->mark_exited) guard->mark_exited();
  });
  // Runs on every return path: clearing mark_exited under the lock means a later exit of the child
  // cancels nothing.
  struct Disarm {
    ExitGuard& g;
    ~Disarm() {
      std::lock_guard lock(g.mu);
      g.mark_exited = nullptr;
    }
  } disarm{*guard};
  int retry = 0;
  // A successful dial returns out with its default kind kAnswered, whether or not the child is
  // still running.
  if (DialUntil(clock, exited, deadline, options.dial, options.on_dial_failed, retry)) return out;
  std::optional<int> status = child->Exited();
  // No exit status means the child still runs, so the deadline passed without an answer.
  if (!status) {
    out.kind = StartOutcome::Kind::kNoAnswer;
    return out;
  }
  out.exit_code = *status;
  out.stderr_text = std::string(TrimSpace(child->Stderr()));
  // The marker anywhere in the trimmed stderr makes the exit a success, whatever the exit code;
  // any other exit is kExitedEarly.
  out.kind = out.stderr_text.find(kAlreadyRunningMarker) != std::string::npos ? StartOutcome::Kind::kAlreadyRunning
                                                                               : StartOutcome::Kind::kExitedEarly;
  return out;
}

std::vector<std::string> EnvironWith(std::string_view name, std::string_view value) {
  std::vector<std::string> env;
  std::string prefix = std::string(name) + "=";
  // environ may be null, and the array ends at its first null entry.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Matching on "NAME=" drops every entry for exactly that name while keeping longer names that
    // share its start.
    if (entry.substr(0, prefix.size()) == prefix) continue;
    env.emplace_back(entry);
  }
  // The new entry always goes last, after all kept entries.
  env.push_back(prefix + std::string(value));
  return env;
}

namespace internal {

Error DialOrStart(const DialServiceOptions& options, const std::function<Error()>& dial) {
  // The first dial happens at once, with no pause, so an already running service is reached
  // without any start.
  Error dialed = dial();
  if (dialed.ok()) return kOk;
  // This first failure is reported as retry 0; the dials after the start are numbered from 1 by
  // DialUntil.
  if (options.on_dial_failed) options.on_dial_failed(dialed, 0);

  auto binary = ResolveServiceBinary(options.client, options.search, options.log);
  if (!binary) return Errorf("vn-service is not running and binary not found: %w", binary.error());

  const Error not_ready = Error::New("vn-service failed to become ready after auto-start");
  Clock& clock = options.clock ? *options.clock : RealClock();
  bool answered = false;
  // The wrapper records whether a dial during the start succeeded, because that dial keeps its
  // connection and no further dial is then needed.
  StartOptions start{.dial = [&]() -> Error {
                       Error e = dial();
                       answered = e.ok();
                       return e;
                     },
                     .on_dial_failed = options.on_dial_failed,
                     .clock = options.clock};
  Error started;
  if (options.start) {
    // A custom start gets the wrapped options, so `answered` still learns of its dials; any error
    // it returns is wrapped below.
    started = options.start(*binary, start);
  } else if (auto outcome = StartBackground(*binary, start); !outcome) {
    started = Errorf("start vn-service: %w", outcome.error());
  } else if (outcome->kind == StartOutcome::Kind::kNoAnswer) {
    return not_ready;
  } else {
    started = outcome->AsError();
  }
  if (!started.ok()) return Errorf("failed to auto-start vn-service: %w", started);
  // Reached with answered false after kAlreadyRunning, or after a custom start that succeeded
  // without a dial answering.
  if (answered) return kOk;

  // The child left the socket to another instance: that one answers.
  int retry = 0;
  // Background() is never done, so only a successful dial or the new deadline, a full
  // kStartAnswerBound from now, ends this loop.
  if (DialUntil(clock, Background(), clock.SteadyNow() + kStartAnswerBound, start.dial, start.on_dial_failed,
                retry)) {
    return kOk;
  }
  return not_ready;
}

}  // namespace internal

}  // namespace vn::cli
