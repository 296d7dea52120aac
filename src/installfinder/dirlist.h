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

// A path whose status can be read, following symbolic links, and that is a folder.
bool isDir(const std::string& path);

// The entries of `dir` without "." and "..", sorted by name in byte order.
// Errors: "open <dir>: ...", "readdir <dir>: ..." (errno kept).
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

}  // namespace vn::installfinder
