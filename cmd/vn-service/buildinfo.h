// What the build fixed: the version, the commit and the build time (RFC 3339, UTC).
#pragma once

namespace vn::service {

extern const char* const kVersion;
extern const char* const kBuildCommit;
extern const char* const kBuildTime;

}  // namespace vn::service
