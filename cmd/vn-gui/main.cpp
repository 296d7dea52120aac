// vn-gui: the desktop application. One frameless window with the embedded page; the page reaches
// vn-service through the bound methods of App.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app.h"
#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "guistate/guistate.h"
#include "platform/configdir/configdir.h"
#include "platform/logdir/logdir.h"
#include "platform/logfile/logfile.h"
#include "shell/shell.h"

#ifndef VN_VERSION
#define VN_VERSION "dev"
#endif
#ifndef VN_BUILD_COMMIT
#define VN_BUILD_COMMIT "unknown"
#endif
#ifndef VN_BUILD_TIME
#define VN_BUILD_TIME "unknown"
#endif

namespace {

std::optional<vn::LogLevel> ParseLevel(std::string_view name) {
  using vn::LogLevel;
  for (LogLevel l : {LogLevel::kTrace, LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError,
                     LogLevel::kFatal, LogLevel::kPanic, LogLevel::kDisabled}) {
    if (vn::LevelName(l) == name) return l;
  }
  return std::nullopt;
}

int Run() {
  using namespace vn;
  // Console first, then the log file beside it.
  SetLogLevel(LogLevel::kInfo);
  auto console = std::make_shared<ConsoleSink>();
  SetLogSinks({console});
  std::string log_path = path::Join(logdir::Dir(), "vn-gui.log");
  std::shared_ptr<logfile::RotatableWriter> log_file;
  if (auto opened = logfile::Open(log_path)) {
    log_file = *opened;
    SetLogSinks({std::make_shared<JsonLineSink>(log_file), console});
    Log().Info("log file opened", {F("log_file", log_path)});
  } else {
    std::fprintf(stderr, "vn-gui: cannot open log file %s: %s\n", Quote(log_path).c_str(),
                 opened.error().Text().c_str());
  }
  if (std::string level = OsGetenv("VN_LOG_LEVEL"); !level.empty()) {
    if (auto parsed = ParseLevel(ToLowerASCII(level))) {
      SetLogLevel(*parsed);
    } else {
      Log().Warn("invalid log level, using info", {F("VN_LOG_LEVEL", level)});
    }
  }
  Log().Info("vn-gui starting", {F("version", VN_VERSION), F("build_commit", VN_BUILD_COMMIT),
                                 F("build_time", VN_BUILD_TIME)});

  std::string config_dir = OsGetenv("VN_CONFIG_DIR");
  if (config_dir.empty()) config_dir = configdir::Dir();
  std::string state_path = path::Join(config_dir, "gui-state.json");
  std::optional<guistate::State> state = guistate::Load(state_path);

  gui::App app(state_path, state);
  app.SetLogRotator(log_file);

  gui::ShellOptions opts;
  if (state) {
    opts.width = static_cast<int>(state->WindowWidth);
    opts.height = static_cast<int>(state->WindowHeight);
    opts.maximised = state->Maximized;
  }
  auto [outcome, err] = gui::RunShell(opts, app);
  int status = 0;
  switch (outcome) {
    case gui::ShellOutcome::kClosed: break;
    case gui::ShellOutcome::kHandedOver: Log().Info("vn-gui already running; handed over to it"); break;
    case gui::ShellOutcome::kNoWindow:
      Log().Error("window shell run failed", {Err(err)});
      status = 1;
      break;
  }
  // The last way out: nothing is left to do about a log file that does not close cleanly.
  if (log_file) IgnoreError(log_file->Close());
  return status;
}

}  // namespace

int main() {
  int status = Run();
  std::fflush(nullptr);
  // Tasks may still sit in service calls; ending here skips tearing down what they use.
  ::_exit(status);
}
