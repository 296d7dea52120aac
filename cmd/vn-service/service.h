// vn-service: its configuration, log set-up and the run that wires every component, serves the
// socket and carries the service through its drain and stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace vn::tray {
class Tray;
}

namespace vn::service {

// "vn-service is already running": another instance serves the socket.
extern const Error ErrAlreadyRunning;

struct Config {
  std::string APIUrl;
  std::string StateDir;
  std::string LogLevel;  // VN_LOG_LEVEL as set, possibly empty
  std::string ConfigDir;
};

Config LoadConfig();

// VN_LOG_LEVEL read as a level: a name or a whole number from -128 to 127 (-1..5 trace..panic,
// below -1 trace, above 5 disabled), case-insensitively. Nothing when it cannot be read.
std::optional<LogLevel> ParseLogLevel(std::string_view raw);

// The URL without any "user:password@" part, for records.
std::string RedactURL(std::string_view url);

// Removes leftover "*.tar.lz4" and "*.tar.lz4.tmp" files (not entering sub-folders); an unlistable
// folder is left alone.
void CleanupCacheDir(const std::string& dir);

// Places where a test build of the service steps into its work; the released program sets none.
struct Seams {
  // Runs on the restore worker once a restore's swap has committed, before any old copy is deleted.
  std::function<void()> restore_after_commit;
  // The pause before a capture is tried again (after files changed under it, or after its upload
  // failed, then doubling); zero: 30 s.
  std::chrono::nanoseconds self_heal_delay{0};
};

// The whole life of the service under `proc` (the process context): start-up, serving, drain and
// stop. `force` is done once a second signal asks for a forced stop. With a tray, the tray acts
// on the service once it is started. No error after an ordinary stop.
Error Run(const Context& proc, const Context& force, tray::Tray* tray = nullptr, const Seams& seams = {});

// Judges Run's result: nothing, "vn-service is already running" with exit 1, or a fatal record.
void HandleRunError(const Error& err);

// The program: signals, the tray when a display and a tray host are there, Run and its judgement.
// Returns the exit status.
int Main(const Seams& seams = {});

}  // namespace vn::service
