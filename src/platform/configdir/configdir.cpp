#include "platform/configdir/configdir.h"

#include <cstdlib>

#include "base/paths.h"

namespace vn::configdir {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string Dir() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) base = path::Join(Env("HOME"), ".config");
  return path::Join(base, "varnel");
}

}  // namespace vn::configdir
