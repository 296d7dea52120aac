// Which processes hold a path open. Linux offers no cheap answer that would help the user, so the
// list is always empty here; the restore worker logs whatever comes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::handlediag {

struct Holder {
  uint32_t PID = 0;
  std::string Name;
  bool IsService = false;
  std::string Description;
};

Result<std::vector<Holder>> Diagnose(const std::string& path);

}  // namespace vn::handlediag
