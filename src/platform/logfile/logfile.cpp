/*
 * Appends log output to a file through a raw descriptor and renames the file aside on demand. Open
 * creates the parent directory and the file, then returns a shared RotatableWriter whose mutex
 * serializes Write, Rotate, Close and the test rename hook. Rotate closes the descriptor, renames
 * the file to a UTC-stamped name that is not yet taken, and reopens the original path. After
 * Close, or a failed reopen, fd_ is -1 and Write returns ErrClosed.
 */
#include "platform/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"

namespace vn::logfile {

const Error ErrClosed = Error::New("file already closed");

namespace {

// O_APPEND makes every write land at the current end; 0600 and the 0700 directory keep logs
// readable only by the owner.
constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kPerm = 0600;

// UTC time in the form YYYYMMDD-HHMMSS, so the stamps sort by time.
std::string Stamp(const Time& t) {
  time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Result<bool>: whether `name` exists; failures other than "does not exist" are errors.
Result<bool> Taken(const std::string& name) {
  // Uses Lstat, so a dangling symlink counts as taken rather than free.
  auto st = Lstat(name);
  if (st) return true;
  if (Is(st.error(), ENOENT)) return false;
  return Fail(Errorf("logfile: stat %q: %w", name, st.error()));
}

// Tries base.<stamp>, then base.<stamp>.1, base.<stamp>.2 and so on, returning the first name that
// does not exist; any other stat failure stops the search.
Result<std::string> RotatedName(const std::string& base, const std::string& stamp) {
  const std::string candidate = base + "." + stamp;
  auto taken = Taken(candidate);
  if (!taken) return Fail(taken.error());
  if (!*taken) return candidate;
  for (uint64_t n = 1;; n++) {
    std::string next = candidate + "." + std::to_string(n);
    taken = Taken(next);
    if (!taken) return Fail(taken.error());
    if (!*taken) return next;
  }
}

}  // namespace

Result<std::shared_ptr<RotatableWriter>> Open(const std::string& path) {
  const std::string dir = path::Dir(path);
  if (Error err = MkdirAll(dir, 0700)) return Fail(Errorf("logfile: mkdir %q: %w", dir, err));
  int fd = ::open(path.c_str(), kFlags, kPerm);
  if (fd < 0) return Fail(Errorf("logfile: open %q: %w", path, Error::Sys("open", path, errno)));
  return std::shared_ptr<RotatableWriter>(new RotatableWriter(fd, path));
}

RotatableWriter::~RotatableWriter() {
  if (fd_ >= 0) ::close(fd_);
}

int RotatableWriter::Reopen() const { return ::open(path_.c_str(), kFlags, kPerm); }

void RotatableWriter::SetRenameForTest(std::function<int(const std::string&, const std::string&)> rename) {
  std::lock_guard lock(mu_);
  rename_ = std::move(rename);
}

Result<size_t> RotatableWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(ErrClosed);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      // Retries on EINTR and loops over short writes, so on success the returned count always
      // equals data.size().
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::pair<std::string, Error> RotatableWriter::Rotate(const std::function<Time()>& now) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {"", ErrClosed};
  auto rotated = RotatedName(path_, Stamp(now()));
  if (!rotated) return {"", rotated.error()};

  int fd = fd_;
  fd_ = -1;  // the descriptor is released even when close reports an error
  if (::close(fd) != 0) return {"", Errorf("logfile: close %q: %w", path_, Error::Sys("close", path_, errno))};

  int rename_err = 0;
  // The test hook returns an errno-style value, with 0 meaning success.
  if (rename_) {
    rename_err = rename_(path_, *rotated);
  } else if (::rename(path_.c_str(), rotated->c_str()) != 0) {
    rename_err = errno;
  }
  if (rename_err != 0) {
    // Keep logging into the same, unrotated file when it can be opened again.
    fd_ = Reopen();
    return {"", Errorf("logfile: rename %q -> %q: %w", path_, *rotated,
                       Error::Sys("rename", path_ + " " + *rotated, rename_err))};
  }
  // After a successful rename the path is free, so O_CREAT makes a fresh empty file. If that
  // fails, the rotated name is still returned and the writer stays closed.
  int reopened = Reopen();
  if (reopened < 0) {
    return {*rotated, Errorf("logfile: reopen %q: %w", path_, Error::Sys("open", path_, errno))};
  }
  fd_ = reopened;
  return {*rotated, kOk};
}

Error RotatableWriter::Close() {
  std::lock_guard lock(mu_);
  // Closing an already closed writer is not an error.
  if (fd_ < 0) return kOk;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::Sys("close", path_, errno);
  return kOk;
}

}  // namespace vn::logfile
