// Folder reading and tree walks that never follow symbolic links: openat + readdir, names sorted
// bytewise, each child examined with fstatat(AT_SYMLINK_NOFOLLOW).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::snapshot {

struct DirChild {
  std::string name;
  struct stat st;
};

// The children of the folder `path` in ascending byte order of name. A child that vanishes
// between listing and examining is left out. Errors are system errors naming the call and path.
// With `follow_link` a link at `path` itself is followed (children are never followed).
Result<std::vector<DirChild>> ReadDirSorted(const std::string& path, bool follow_link = false);

// What a walk callback wants next.
enum class WalkStep { kContinue, kSkip };  // kSkip: do not descend into this folder

// Visits `root` and then everything below it, depth first, children in ascending byte order of
// name. `fn(path, st, is_root)` decides per path; its error ends the walk and is returned as is.
// A failure of the walk itself is "walk <path>: <cause>".
using WalkFn = std::function<Result<WalkStep>(const std::string& path, const struct stat& st, bool is_root)>;
Error WalkTree(const std::string& root, const WalkFn& fn);

// The type of a mode written as the letters of a file mode followed by nine dashes: a symbolic
// link is "L---------", a named pipe "p---------", a character device "Dc---------".
std::string TypeLetters(mode_t mode);

}  // namespace vn::snapshot
