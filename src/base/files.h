// File helpers: crash-safe writes, copies, folder creation and thin stat/read wrappers.
// Every failure from the system is an Error::Sys (errno kept, so Is(err, ENOENT) works).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vn {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and returns 0, or the errno of close (the descriptor is gone either way).
  int Close();

 private:
  int fd_ = -1;
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Flush the parent folder after the rename so the new name itself survives a crash.
  bool sync_dir = true;
};

// Writes `bytes` to `path` so that a reader (or a crash) sees either the old or the new content:
// writes the sibling path + ".tmp" (O_NOFOLLOW, mode forced to `mode` even when the temp file
// already existed), fsyncs it, renames it over `path` and fsyncs the parent folder.
// Errors: "open tmp file: %w", "write tmp file: %w", "fsync tmp file: %w", "close tmp file: %w",
// "rename tmp to dest: rename: %w", "rename tmp to dest: open parent dir for fsync: %w",
// "rename tmp to dest: fsync parent dir: %w". A failed write leaves no ".tmp" behind.
Error AtomicWriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);
Error AtomicWriteFile(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options);
// The same without the parent folder flush (for files whose loss after a crash is harmless).
Error AtomicWriteFileNoDirSync(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Copies `src` (following links) to `dst` with mode `mode` (used for ".bak" copies). The copy is
// atomic: it is written through dst + ".tmp" and renamed in place exactly like AtomicWriteFile,
// so `dst` is either the old file or a complete copy. Errors: "open <src>: ...", "read <src>: ...",
// or the AtomicWriteFile texts for the destination side.
Error CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0600);

// Creates `path` and any missing parents with `mode` (before umask), like Go's os.MkdirAll.
// An existing folder is fine; an existing non-folder is "mkdir <path>: not a directory".
Error MkdirAll(const std::string& path, mode_t mode);

// The whole content of `path`. Errors: "open <path>: ...", "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// stat(2) / lstat(2). Errors: "stat <path>: ...", "lstat <path>: ...".
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);

// True when `path` exists (symbolic links followed; a dangling link does not exist).
bool Exists(const std::string& path);

// Removes `path` and everything below it without following symbolic links. A missing path is
// success. Errors: "remove <path>: ...", "open <path>: ...".
Error RemoveAll(const std::string& path);

}  // namespace vn
