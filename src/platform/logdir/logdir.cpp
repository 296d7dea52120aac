/*
 * Resolves the log directory from environment variables: VN_LOG_DIR first, then the XDG state
 * directory, then HOME.
 */
#include "platform/logdir/logdir.h"

#include "base/env.h"
#include "base/paths.h"

namespace vn::logdir {

std::string Dir() {
  if (std::string dir = OsGetenv("VN_LOG_DIR"); !dir.empty()) return dir;
  std::string base = OsGetenv("XDG_STATE_HOME");
  if (base.empty()) base = path::Join(OsGetenv("HOME"), ".local", "state");
  return path::Join(base, "varnel", "logs");
}

}  // namespace vn::logdir
