// Starting vn-service with the user's session through a systemd user unit, "varnel.service".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::autostart {

// "autostart: not supported on this platform". Never returned on Linux; callers still test for it.
extern const Error ErrNotSupported;

inline constexpr std::string_view serviceBinaryName = "vn-service";
inline constexpr std::string_view systemctlPath = "systemctl";
inline constexpr std::string_view kUnitName = "varnel.service";

// The unit text; __VN_SERVICE_PATH__ stands for the service program.
extern const std::string_view unitTemplate;

// What the operations read from the process: its environment (HOME, XDG_DATA_HOME and the PATH
// on which vn-service and systemctl are looked up) and the running program's path. Unset members
// read the real process; tests replace them.
struct System {
  std::function<std::string(std::string_view name)> getenv;
  std::function<Result<std::string>()> executablePath;
};

// Writes the unit for the installed vn-service, reloads systemd and enables and starts the unit.
Error Enable(const System& sys = {});
// Stops and disables the unit and removes its file; succeeds when it was never installed.
Error Disable(const System& sys = {});
Result<bool> IsEnabled(const System& sys = {});

// Internal steps, exposed for tests.
Result<std::string> resolveBinary(const System& sys);
Result<std::string> unitFilePath(const System& sys);
// The unit text for `service_path`, written so that systemd runs exactly that file.
Result<std::string> unitText(std::string_view service_path);
struct SystemctlResult {
  std::string output;  // standard output and standard error together
  int status = 0;      // exit status; -1 when ended by a signal or not run at all
  Error err;
};
SystemctlResult runSystemctl(const System& sys, const std::vector<std::string>& words);
bool isMissingUnitErr(const Error& err);

}  // namespace vn::autostart
