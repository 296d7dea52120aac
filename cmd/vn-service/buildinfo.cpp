/*
 * Turns the VN_VERSION, VN_BUILD_COMMIT and VN_BUILD_TIME macros into linkable string constants.
 */
#include "buildinfo.h"

namespace vn::service {

const char* const kVersion = VN_VERSION;
const char* const kBuildCommit = VN_BUILD_COMMIT;
const char* const kBuildTime = VN_BUILD_TIME;

}  // namespace vn::service
