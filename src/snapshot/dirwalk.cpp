/*
 * Lists and walks folders without following links. ReadDirSorted returns one folder's children
 * sorted by name, each with lstat data. WalkTree visits a tree depth first, calling the callback
 * on each entry before its children and opening each subfolder relative to its open parent. Both
 * rely on ListFd. TypeLetters renders a file type as letters followed by nine dashes.
 */
#include "snapshot/dirwalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"

namespace vn::snapshot {
namespace {

// Lists the open folder `fd` (taking ownership) and examines every child relative to it.
Result<std::vector<DirChild>> ListFd(int fd, const std::string& path) {
  // fd is released on every path: closed directly if fdopendir fails, otherwise by closedir.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys("fdopendir", path, e));
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        return Fail(Error::Sys("readdirent", path, e));
      }
      break;
    }
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  std::vector<DirChild> out;
  out.reserve(names.size());
  int dfd = ::dirfd(dir);
  for (auto& n : names) {
    DirChild c{std::move(n), {}};
    if (::fstatat(dfd, c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      // A child removed between the listing and its lstat is dropped rather than failing the
      // listing.
      if (e == ENOENT) continue;
      ::closedir(dir);
      return Fail(Error::Sys("lstat", path + "/" + c.name, e));
    }
    out.push_back(std::move(c));
  }
  ::closedir(dir);
  return out;
}

Result<std::vector<DirChild>> ListAt(int parent, const std::string& name_or_path, const std::string& path,
                                     bool follow_link) {
  int fd = ::openat(parent, name_or_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  return ListFd(fd, path);
}

std::string ChildPath(const std::string& dir, const std::string& name) {
  // Example: "/" and "x" give "/x"; "saves" and "x" give "saves/x".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Walks below the folder open as `fd` (owned). Each subfolder is opened relative to its parent
// with O_NOFOLLOW, so a folder swapped for a link during the walk is never entered.
Error WalkBelow(UniqueFd fd, const std::string& path, const WalkFn& fn) {
  // ListFd takes and closes the descriptor it gets, so a duplicate is listed while the original
  // stays open for opening subfolders.
  int listing = ::dup(fd.get());
  if (listing < 0) return Errorf("walk %s: %w", path, Error::Sys("dup", path, errno));
  auto children = ListFd(listing, path);
  if (!children) return Errorf("walk %s: %w", path, children.error());
  for (const DirChild& c : *children) {
    std::string p = ChildPath(path, c.name);
    auto step = fn(p, c.st, false);
    if (!step) return step.error();
    // Only kContinue on a folder descends. Any other step, or a non-folder, moves on to the next
    // sibling, and a callback error ends the whole walk.
    if (*step == WalkStep::kContinue && S_ISDIR(c.st.st_mode)) {
      UniqueFd sub(::openat(fd.get(), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return Errorf("walk %s: %w", p, Error::Sys("open", p, errno));
      if (Error err = WalkBelow(std::move(sub), p, fn)) return err;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<DirChild>> ReadDirSorted(const std::string& path, bool follow_link) {
  return ListAt(AT_FDCWD, path, path, follow_link);
}

Error WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st {};
  // The root is examined without following a link, so a root that is a link reaches the callback
  // but is never entered.
  if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errorf("walk %s: %w", root, Error::Sys("lstat", root, errno));
  }
  auto step = fn(root, st, true);
  if (!step) return step.error();
  if (*step == WalkStep::kSkip || !S_ISDIR(st.st_mode)) return {};
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Errorf("walk %s: %w", root, Error::Sys("open", root, errno));
  return WalkBelow(std::move(fd), root, fn);
}

std::string TypeLetters(mode_t mode) {
  std::string t;
  switch (mode & S_IFMT) {
    case S_IFDIR: t = "d"; break;
    case S_IFLNK: t = "L"; break;
    case S_IFBLK: t = "D"; break;
    case S_IFCHR: t = "Dc"; break;
    case S_IFIFO: t = "p"; break;
    case S_IFSOCK: t = "S"; break;
    case S_IFREG: break;
    default: t = "?"; break;
  }
  // A regular file gives only the nine dashes; a folder gives "d---------".
  return t + "---------";
}

}  // namespace vn::snapshot
