/*
 * Joins "varnel" to XDG_STATE_HOME, or to HOME/.local/state when XDG_STATE_HOME is empty or unset.
 */
#include "platform/statedir/statedir.h"

#include "base/env.h"
#include "base/paths.h"

namespace vn::statedir {

std::string Dir() {
  std::string base = OsGetenv("XDG_STATE_HOME");
  if (base.empty()) base = path::Join(OsGetenv("HOME"), ".local", "state");
  return path::Join(base, "varnel");
}

}  // namespace vn::statedir
