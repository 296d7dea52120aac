#include "platform/logdir/logdir.h"

#include <cstdlib>

#include "base/paths.h"

namespace vn::logdir {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string Dir() {
  if (std::string dir = Env("VN_LOG_DIR"); !dir.empty()) return dir;
  std::string base = Env("XDG_STATE_HOME");
  if (base.empty()) base = path::Join(Env("HOME"), ".local", "state");
  return path::Join(base, "varnel", "logs");
}

}  // namespace vn::logdir
