/*
 * Lists one folder through a descriptor so that entry types can be read relative to it, skipping
 * the dot entries and sorting by name.
 */
#include "installfinder/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vn::installfinder {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", dir, errno));
  // Once the DIR wrapper owns the descriptor, closedir closes it. The explicit close is only
  // needed when fdopendir fails and the descriptor is still unowned.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    int err = errno;
    ::close(fd);
    return Fail(Error::Sys("open", dir, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // errno is cleared because readdir returns null both at the end of the folder and on error.
    // Only a changed errno tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::Sys("readdir", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems report no type in the entry. For those, lstat-style fstatat decides, so a
    // link to a folder is still not counted as a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace vn::installfinder
