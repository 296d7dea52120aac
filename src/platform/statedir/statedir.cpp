#include "platform/statedir/statedir.h"

#include <cstdlib>

#include "base/paths.h"

namespace vn::statedir {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string Dir() {
  std::string base = Env("XDG_STATE_HOME");
  if (base.empty()) base = path::Join(Env("HOME"), ".local", "state");
  return path::Join(base, "varnel");
}

}  // namespace vn::statedir
