// Folder listing for the finders: entries in name order, typed without following links.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vn::installfinder {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a folder itself; a symbolic link to a folder is not one
};

// The entries of `dir` without "." and "..", sorted by name in byte order.
// Errors: "open <dir>: ...", "readdir <dir>: ..." (errno kept).
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

}  // namespace vn::installfinder
