/*
 * Builds the default configuration folder path from XDG_CONFIG_HOME or HOME; creates nothing on
 * disk.
 */
#include "platform/configdir/configdir.h"

#include "base/env.h"
#include "base/paths.h"

namespace vn::configdir {

std::string Dir() {
  std::string base = OsGetenv("XDG_CONFIG_HOME");
  if (base.empty()) base = path::Join(OsGetenv("HOME"), ".config");
  return path::Join(base, "varnel");
}

}  // namespace vn::configdir
