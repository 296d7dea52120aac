/*
 * Reports no holders for any path and never fails.
 */
#include "platform/handlediag/handlediag.h"

namespace vn::handlediag {

Result<std::vector<Holder>> Diagnose(const std::string&) { return std::vector<Holder>{}; }

}  // namespace vn::handlediag
