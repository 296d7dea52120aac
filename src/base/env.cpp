/*
 * Looks up one environment variable, giving an empty string when it is unset.
 */
#include "base/env.h"

#include <cstdlib>

namespace vn {

std::string OsGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace vn
