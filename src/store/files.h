// How every file of this module reaches the disk: the previous file is first copied to a ".bak"
// sibling, then the new bytes replace the file atomically through a ".tmp" sibling. All three are
// private to the user (0600, forced even when a file already existed with a wider mode).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::store {

// Writes path + ".tmp" (0600, no symbolic link followed), flushes it, renames it over `path` and
// flushes the folder.
Error atomicWriteBytes(const std::string& path, std::string_view bytes);

// The same for a value already encoded by `encoded`; an encoding failure is
// "atomic write: marshal: %w".
Error atomicWriteJSON(const std::string& path, const Result<std::string>& encoded);

// Copies an existing `path` to path + ".bak"; a missing file is nothing to do. Errors come back
// unchanged.
Error rotateBackup(const std::string& path);

}  // namespace vn::store
