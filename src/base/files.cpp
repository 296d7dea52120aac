#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/format.h"

namespace vn {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR.
  return rc == 0 ? 0 : errno;
}

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return kOk;
}

// The rename is only durable once its folder is flushed, so failures here count as part of the move.
Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!fd) return Errorf("rename tmp to dest: open parent dir for fsync: %w", Error::Sys("open", dir, errno));
  if (::fsync(fd.get()) != 0) {
    return Errorf("rename tmp to dest: fsync parent dir: %w", Error::Sys("fsync", dir, errno));
  }
  return kOk;
}

// Writes `path` through its ".tmp" sibling: `fill` produces the content into the open temp file.
// `fill` returns its own, already worded error.
Error WriteThroughTmp(const std::string& path, mode_t mode, bool sync_dir,
                      const std::function<Error(int fd, const std::string& tmp)>& fill) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Errorf("open tmp file: %w", Error::Sys("open", tmp, errno));
  auto fail = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // A temp file left over from an earlier run keeps its old mode; open's mode only applies on create.
  if (::fchmod(fd.get(), mode) != 0) return fail(Errorf("open tmp file: %w", Error::Sys("chmod", tmp, errno)));
  if (Error err = fill(fd.get(), tmp)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(Errorf("fsync tmp file: %w", Error::Sys("fsync", tmp, errno)));
  if (int e = fd.Close()) return fail(Errorf("close tmp file: %w", Error::Sys("close", tmp, e)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Errorf("rename tmp to dest: rename: %w", Error::Sys("rename", tmp + " " + path, errno)));
  }
  if (sync_dir) return SyncDir(DirOf(path));
  return kOk;
}

}  // namespace

Error AtomicWriteFile(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
  return WriteThroughTmp(path, options.mode, options.sync_dir, [&](int fd, const std::string& tmp) -> Error {
    if (Error err = WriteAll(fd, bytes, tmp)) return Errorf("write tmp file: %w", err);
    return kOk;
  });
}

Error AtomicWriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return AtomicWriteFile(path, bytes, AtomicWriteOptions{.mode = mode, .sync_dir = true});
}

Error AtomicWriteFileNoDirSync(const std::string& path, std::string_view bytes, mode_t mode) {
  return AtomicWriteFile(path, bytes, AtomicWriteOptions{.mode = mode, .sync_dir = false});
}

Error CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::Sys("open", src, errno);
  return WriteThroughTmp(dst, mode, true, [&](int fd, const std::string& tmp) -> Error {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("read", src, errno);
      }
      if (n == 0) return kOk;
      if (Error err = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), tmp)) {
        return Errorf("write tmp file: %w", err);
      }
    }
  });
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kOk;
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  // Create the parent first (trailing slashes skipped).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    if (Error err = MkdirAll(path.substr(0, pend), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have created it meanwhile; a folder (or a link to one) is fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kOk;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kOk;
    return Error::Sys("mkdir", path, e);
  }
  return kOk;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Sys("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Sys("lstat", path, errno));
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Removes the entry `name` inside the open folder `dirfd`; `shown` is its full path for errors.
Error RemoveAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return kOk;
  const int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM) return Error::Sys("remove", shown, unlink_errno);
  // A folder (which unlink refuses with EPERM on Linux): empty it through a descriptor (never
  // following a link), then remove it.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return kOk;
    // Not a folder after all: the file's own refusal is the cause.
    if (errno == ENOTDIR || errno == ELOOP) return Error::Sys("remove", shown, unlink_errno);
    return Error::Sys("open", shown, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Sys("open", shown, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int read_err = errno;
  Error first;
  if (read_err != 0) first = Error::Sys("readdir", shown, read_err);
  for (const auto& n : names) {
    Error err = RemoveAt(::dirfd(dir), n, shown + "/" + n);
    if (err && !first) first = err;
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Error::Sys("remove", shown, errno);
  }
  return kOk;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  if (path.empty()) return kOk;
  // Like rm, refuse "." and ".." as the last element.
  std::string_view last = path;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (auto slash = last.find_last_of('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last == "." || last == "..") return Error::Sys("remove", path, EINVAL);
  return RemoveAt(AT_FDCWD, path, path);
}

}  // namespace vn
