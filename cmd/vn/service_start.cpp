/*
 * Finds the vn-service program and starts it in the background, then turns the start's outcome
 * into output and an error. A service that answers, or one already running, gives a line or a JSON
 * document and success. A child that exits first gives an error with its exit status and standard
 * error.
 */
#include "service_start.h"

#include "app.h"
#include "base/log.h"
#include "cli/servicestart.h"

namespace vn::vncli {

Result<std::string> resolveServiceBinary() {
  auto bin = cli::ResolveServiceBinary("vn", {}, &Log());
  if (!bin) return Fail(newCLIError(1, bin.error().Text()));
  return bin;
}

Error startBackground(const std::string& binary, const cli::StartOptions& start, bool auto_start) {
  bool verbose = app().globals.verbose, json = app().globals.json;
  Log().Debug("starting vn-service in background", {F("binary", binary), F("verbose_env", verbose)});
  cli::StartOptions opts = start;
  // The caller's environment is dropped so the child inherits vn's own. With --verbose a copy with
  // VN_LOG_LEVEL set to debug replaces it, overriding any level vn itself had.
  opts.env.reset();
  if (verbose) opts.env = cli::EnvironWith("VN_LOG_LEVEL", "debug");
  auto out = cli::StartBackground(binary, opts);
  if (!out) return newCLIError(1, "failed to start vn-service: %v", out.error());
  using Kind = cli::StartOutcome::Kind;
  if (out->kind == Kind::kAnswered) {
    Log().Debug("vn-service answers", {F("pid", out->pid)});
    if (json) return printJSON({{"pid", static_cast<int64_t>(out->pid)}, {"status", "started"}});
    Out(Sprintf("vn-service started (pid %d).\n", out->pid));
    return kOk;
  }
  // Every kind left after this one is logged as a child that exited before answering, with its
  // exit code and standard error.
  if (out->kind == Kind::kNoAnswer) return newCLIError(1, out->AsError().Text());
  Log().Debug("vn-service exited before it answered",
              {F("exit_code", out->exit_code), F("stderr", out->stderr_text)});
  if (out->kind == Kind::kAlreadyRunning) {
    if (json) return printJSON({{"status", "already_running"}});
    Out("vn-service is already running.\n");
    return kOk;
  }
  Error failed = out->stderr_text.empty()
                     ? newCLIError(1, "vn-service failed to start (exit %d)", out->exit_code)
                     : newCLIError(1, "vn-service failed to start (exit %d): %s", out->exit_code, out->stderr_text);
  if (json) {
    Error printed = printJSON({{"error", out->stderr_text}, {"exit_code", out->exit_code}, {"status", "failed"}});
    // A failed print wins. Otherwise the document already reports the failure, so only an
    // automatic start still returns the error and ends the command.
    return printed ? printed : auto_start ? failed : kOk;
  }
  return failed;
}

}  // namespace vn::vncli
