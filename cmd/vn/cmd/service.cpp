// The service group (start, stop, status, enable, disable) and version. None of them starts the
// service implicitly: they work while it is down.
#include <signal.h>

#include <thread>

#include "app.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/process.h"
#include "cli/servicestart.h"
#include "platform/autostart/autostart.h"
#include "platform/ipc/ipc.h"
#include "protocol/enums.h"
#include "service_start.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

namespace {

// Dials without starting anything; nullptr when nothing answers.
std::unique_ptr<cli::UnaryVarnelClient> dialOnly() {
  // Logs the socket path, then makes a single dial attempt. Any dial error is logged at debug
  // level and becomes nullptr, so callers treat every dial failure as the service being down
  // rather than as a failure of the command.
  Log().Debug("dialing IPC socket", {F("socket", ipc::SocketPath())});
  auto conn = cli::UnaryConn::Dial();
  if (!conn) {
    Log().Debug("IPC dial failed", {Err(conn.error())});
    return nullptr;
  }
  return std::make_unique<cli::UnaryVarnelClient>(std::move(*conn));
}

// Reports a down service as success (kOk), not as an error. With --json the caller's own document
// is printed as given, so stop passes {"status":"not_running"} and status passes
// {"running":false}. Otherwise the same fixed line is printed.
Error notRunning(std::vector<std::pair<std::string, DocValue>> doc) {
  if (app().globals.json) return printJSON(std::move(doc));
  Out("vn-service is not running.\n");
  return kOk;
}

// Turns a gRPC status code into its name for debug logs. kNames is indexed by the code's integer
// value, so its order must match the 0..16 numbering. A value outside that range, such as 20,
// prints as "Code(20)" instead of indexing past the array.
std::string CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  int c = static_cast<int>(code);
  return c >= 0 && c <= 16 ? kNames[c] : "Code(" + std::to_string(c) + ")";
}

// After resolving the service binary, the command takes one of two paths. In the background,
// startBackground gets a dial probe and a logger for each failed retry. In the foreground, this
// process is replaced by the binary and no already-running check is made.
Error runStart(Invocation& inv) {
  const bool foreground = inv.Bool("foreground");
  // A service that answers is running: a second one would be judged by the first one's answer.
  if (!foreground && dialOnly()) {
    Log().Debug("vn-service answers on its socket; starting nothing");
    if (app().globals.json) return printJSON({{"status", "already_running"}});
    Out("vn-service is already running.\n");
    return kOk;
  }
  auto bin = resolveServiceBinary();
  if (!bin) return bin.error();
  if (!foreground) {
    cli::StartOptions start;
    // Readiness probe for startBackground: a bare dial with no RPC counts as success. Otherwise
    // the dial error is returned, so on_dial_failed can log it with the retry count.
    start.dial = []() -> Error {
      auto conn = cli::UnaryConn::Dial();
      return conn ? kOk : conn.error();
    };
    start.on_dial_failed = [](const Error& err, int retry) {
      Log().Debug("retry dial failed", {Err(err), F("retry", retry)});
    };
    return startBackground(*bin, start);
  }
  Log().Debug("exec into vn-service (foreground)", {F("binary", *bin)});
  // The variable is set in this process's environment before the exec, which carries --verbose
  // over as the service's log level. The overwrite flag 1 replaces any value already set.
  if (app().globals.verbose) ::setenv("VN_LOG_LEVEL", "debug", 1);
  // Signals were blocked for the signal thread; the service expects its own handling.
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // When control comes back from ExecReplace, its error text is reported with exit code 1.
  Error err = ExecReplace(*bin, {});
  return newCLIError(1, err.Text());
}

// Sends Shutdown carrying --force. A dial failure, or an RPC error that isServiceNotRunning
// accepts, gives the not_running result. Other RPC errors are wrapped and returned.
Error runStop(Invocation& inv) {
  auto client = dialOnly();
  if (!client) return notRunning({{"status", "not_running"}});
  auto [ctx, cancel] = cmdContext();
  bool force = inv.Bool("force");
  v2::ShutdownRequest req;
  req.set_force(force);
  v2::ShutdownResponse resp;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return client->Shutdown(c, req, &resp); });
  if (!st.ok()) {
    Log().Debug("Shutdown RPC error", {F("grpc_code", CodeName(st.error_code())), F("grpc_msg", st.error_message())});
    if (isServiceNotRunning(st)) return notRunning({{"status", "not_running"}});
    return wrapErr(st);
  }
  bool json = app().globals.json;
  // With --force the drain wait is skipped, and stopped is reported as soon as Shutdown is
  // accepted.
  if (!force) {
    if (!json) Out("vn-service draining...\n");
    for (;;) {
      // Polls once a second. A true result from Sleep stops polling, and the ctx.Err() check after
      // the loop then decides whether this counts as a timeout.
      if (RealClock().Sleep(ctx, std::chrono::seconds(1))) break;
      v2::GetStatusResponse status;
      grpc::Status s =
          Invoke(ctx, [&](const Context& c) { return client->GetStatus(c, v2::GetStatusRequest(), &status); });
      // Both a vanished service and an expired context end the loop here. Only the context state
      // checked below tells them apart, so a vanished service is reported as stopped.
      if (!s.ok()) break;  // gone, or out of time (told apart below)
      // Both conditions must hold to finish. A service still draining with no operations left, or
      // one not draining but still holding work, keeps the loop polling.
      if (!status.is_draining() && status.active_operations_size() == 0) break;
      // Progress lines go out only in text mode and only while operations remain, so --json output
      // stays a single document.
      if (!json && status.active_operations_size() > 0) {
        Out(Sprintf("  waiting for %d operation(s)...\n", status.active_operations_size()));
      }
    }
    // A drain that outlasts --timeout has not stopped the service.
    if (ctx.Err()) return newCLIError(1, std::string("timed out waiting for vn-service to stop"));
  }
  if (json) return printJSON({{"status", "stopped"}});
  Out("vn-service stopped.\n");
  return kOk;
}

// Follows the same dial-then-call pattern as stop. No dial, or a not-running RPC error, yields
// {"running":false}, and other errors are wrapped.
Error runStatus(Invocation&) {
  auto client = dialOnly();
  if (!client) return notRunning({{"running", false}});
  auto [ctx, cancel] = cmdContext();
  v2::GetStatusResponse resp;
  grpc::Status st =
      Invoke(ctx, [&](const Context& c) { return client->GetStatus(c, v2::GetStatusRequest(), &resp); });
  if (!st.ok()) {
    Log().Debug("GetStatus RPC error", {F("grpc_code", CodeName(st.error_code())), F("grpc_msg", st.error_message())});
    if (isServiceNotRunning(st)) return notRunning({{"running", false}});
    return wrapErr(st);
  }
  if (app().globals.json) return printProtoJSON(resp);
  // Builds the whole report in one string and prints it once. Build time, API and warning lines
  // appear only when their fields are non-empty, while uptime, auth, game count and online state
  // are always listed. Strings from the service pass through Printable first.
  std::string out = Sprintf("vn-service %s (commit %s)\n", Printable(resp.version()), Printable(shortID(resp.build_commit())));
  if (!resp.build_time().empty()) out += Sprintf("Built:     %s\n", Printable(resp.build_time()));
  if (!resp.api_url().empty()) out += Sprintf("API:       %s\n", Printable(resp.api_url()));
  out += Sprintf("Uptime:    %s\n", formatDuration(resp.uptime_seconds()));
  if (resp.auth_state().logged_in()) {
    out += "Auth:      " + Printable(resp.auth_state().user_email()) + "\n";
  } else {
    out += "Auth:      not logged in\n";
  }
  out += Sprintf("Monitored: %d games\n", resp.monitored_game_count());
  out += Sprintf("Online:    %s\n", resp.is_online() ? "yes" : "no");
  if (!resp.monitoring_error().empty()) {
    out += Sprintf("Warning:   monitoring is not running: %s\n", Printable(resp.monitoring_error()));
  }
  Out(out);
  return kOk;
}

// Shared ending for enable and disable. ErrNotSupported maps to exit code 2, any other error to
// exit code 1 with its text. On success it prints doc_status as JSON or the given line as text.
Error autostartResult(const Error& err, std::string_view doc_status, std::string_view line) {
  if (Is(err, autostart::ErrNotSupported)) {
    return newCLIError(2, "autostart not supported on %s; see docs/client-requirements.md §7.2", "linux");
  }
  if (err) return newCLIError(1, err.Text());
  if (app().globals.json) return printJSON({{"status", std::string(doc_status)}});
  Out(std::string(line) + "\n");
  return kOk;
}

// Prints only values compiled into this binary and opens no connection, so it works while the
// service is down.
Error runVersion(Invocation&) {
  if (app().globals.json) {
    return printJSON({{"build_time", BuildTime}, {"commit", BuildCommit}, {"version", Version}});
  }
  Out(Sprintf("vn version %s (commit %s, built %s)\n", Version, shortID(BuildCommit), BuildTime));
  return kOk;
}

}  // namespace

// Builds the service group with five subcommands and attaches version directly to root, so it runs
// as "version" rather than "service version".
void addServiceCommands(Command& root) {
  auto service = NewCommand("service", "Manage the vn-service process",
                            "Commands for starting, stopping, and checking the status of vn-service.");
  auto start = NewCommand("start", "Start vn-service",
                          "Start the vn-service process.\n\nBy default, vn-service is started in the background. Use "
                          "--foreground to exec\ninto vn-service (the vn process is replaced by vn-service).");
  start->options = {{.name = "foreground", .kind = Option::Kind::kBool, .def = "false",
                     .help = "Run vn-service in the foreground (exec)"}};
  start->run = runStart;
  service->Add(std::move(start));

  auto stop = NewCommand("stop", "Stop vn-service",
                         "Stop the vn-service process.\n\nBy default, performs a graceful shutdown: stops new work, "
                         "waits for in-flight\noperations to complete, then exits. Use --force to cancel immediately.");
  stop->options = {{.name = "force", .kind = Option::Kind::kBool, .def = "false",
                    .help = "Force immediate shutdown, cancelling in-flight work"}};
  stop->run = runStop;
  service->Add(std::move(stop));

  auto status = NewCommand("status", "Show vn-service status",
                           "Displays version, uptime, auth state, and monitored game count.");
  status->run = runStatus;
  service->Add(std::move(status));

  auto enable = NewCommand("enable", "Register vn-service to launch at user login (Windows only)",
                           "Installs a systemd user unit (varnel.service) that starts vn-service at login, and "
                           "starts it now.");
  // The autostart call runs first, and its Error goes to autostartResult, which alone decides the
  // output and exit code.
  enable->run = [](Invocation&) {
    return autostartResult(autostart::Enable(), "enabled",
                           "Autostart enabled. vn-service will launch at the next user login.");
  };
  service->Add(std::move(enable));

  auto disable = NewCommand("disable", "Remove the vn-service autostart entry (Windows only)",
                            "Stops and removes the systemd user unit (varnel.service).");
  disable->run = [](Invocation&) { return autostartResult(autostart::Disable(), "disabled", "Autostart disabled."); };
  service->Add(std::move(disable));
  root.Add(std::move(service));

  auto version = NewCommand("version", "Print vn version",
                            "Prints the vn CLI version, build commit, and build time. Does not contact vn-service.");
  version->run = runVersion;
  root.Add(std::move(version));
}

}  // namespace vn::vncli
