/*
 * Gets a gRPC channel to the service. dialService dials once; when that fails, it finds the
 * service program, starts it detached through startBackground and dials again after each pause in
 * kRetrySchedule. resolveServiceBinary looks beside the running program first and then searches
 * PATH. Each ServiceStarter hook that is left unset falls back to the real dial, environment,
 * executable path or clock.
 */
#include "servicestart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/ipc/ipc.h"

namespace vn::gui {

namespace {

// Only the first 200 ms of the child's standard error matter; the rest is drained and dropped
// so a chatty service never blocks on a full pipe.
constexpr size_t kStderrCap = 16 * 1024;

// These are the pauses before each redial after a start: at most three more dials, spread over
// about 3.5 s in all.
constexpr std::array<std::chrono::milliseconds, 3> kRetrySchedule = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

// Reads the running program's path from /proc/self/exe. readlink writes no terminating NUL, so the
// buffer is cut to the byte count it returns.
Result<std::string> SelfExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

// A directory is refused even when it has execute bits. Any one of the owner, group or other
// execute bits is enough, so mode 0744 passes.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

Result<std::string> ServiceStarter::resolveServiceBinary() const {
  // A failed executable-path lookup is not an error here; the search simply falls through to PATH.
  auto exe = executablePath ? executablePath() : SelfExecutable();
  if (exe) {
    std::string candidate = path::Join(path::Dir(*exe), "vn-service");
    if (isExecutable(candidate)) return candidate;
  }
  std::string path_env = getenv ? getenv("PATH") : OsGetenv("PATH");
  if (auto found = LookPath("vn-service", path_env)) return *found;
  return Fail(Error::New("vn-service binary not found; ensure it is in the same directory as vn-gui or in $PATH"));
}

// Waits up to early_exit_window for the child to exit. A child still running at the end, or one
// that exited with the already-running marker in its trimmed stderr, counts as success. Any other
// early exit is an error that carries that stderr.
Error ServiceStarter::startBackground(const std::string& program) const {
  SpawnOptions opts;
  opts.stderr_cap = kStderrCap;
  auto child = SpawnDetached(program, {}, std::nullopt, opts);
  if (!child) return Errorf("start vn-service: %w", child.error());
  // Capacity one lets the exit callback leave its status without a receiver waiting.
  auto exited = std::make_shared<Chan<int>>(1);
  child->OnExit([exited](int status) { exited->TrySend(status); });
  Clock& clk = clock ? *clock : RealClock();
  auto [ctx, cancel] = WithTimeout(Background(), early_exit_window, clk);
  auto got = exited->Recv(ctx);
  cancel();
  if (!got) return kOk;  // still running when the window ended
  std::string out(TrimSpace(child->Stderr()));
  if (out.find(kAlreadyRunningMarker) != std::string::npos) return kOk;
  if (out.empty()) return Error::New("vn-service exited early");
  return Errorf("vn-service exited early: %s", out);
}

// An already reachable service is used as it is. A start is tried only after the first dial fails,
// and the start must succeed before any retry dial is made.
Result<std::shared_ptr<grpc::Channel>> ServiceStarter::dialService() const {
  auto dial_once = [this]() { return dial ? dial() : ipc::Dial(); };
  if (auto conn = dial_once()) return conn;
  auto program = resolveServiceBinary();
  if (!program) return Fail(Errorf("vn-service is not running and binary not found: %w", program.error()));
  if (Error err = startBackground(*program)) return Fail(Errorf("failed to auto-start vn-service: %w", err));
  Clock& clk = clock ? *clock : RealClock();
  for (auto pause : kRetrySchedule) {
    clk.Sleep(Background(), pause);
    if (auto conn = dial_once()) return conn;
  }
  return Fail(Error::New("vn-service failed to become ready after auto-start"));
}

}  // namespace vn::gui
