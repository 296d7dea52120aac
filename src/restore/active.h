// Paths that a restore of this process is working on right now, so that recovery never takes them
// for leftovers of an interrupted one.
#pragma once

#include <string>

namespace vn::restore::detail {

void MarkActive(const std::string& path);
void UnmarkActive(const std::string& path);
bool IsActive(const std::string& path);
bool AnyActive();

}  // namespace vn::restore::detail
