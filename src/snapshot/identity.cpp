#include "snapshot/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <blake3.h>

#include "base/format.h"
#include "base/log.h"
#include "snapshot/errors.h"

namespace vn::snapshot {

const Error ErrSnapshotAborted = Error::New("snapshot aborted: files changed during build");
const Error ErrSnapshotTooLarge = Error::New("snapshot too large: compressed size exceeds 2 GiB");

namespace {
constexpr size_t kReadBuffer = 1 << 20;
}

Result<struct stat> LstatPath(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Sys("lstat", path, errno));
  return st;
}

Result<OpenedFile> OpenPayloadFile(const std::string& path) {
  // O_NONBLOCK keeps a named pipe swapped in from blocking the open; it changes nothing for
  // regular files.
  OpenedFile f;
  f.Fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.Fd) return Fail(Error::Sys("open", path, errno));
  if (::fstat(f.Fd.get(), &f.St) != 0) return Fail(Error::Sys("fstat", path, errno));
  if (!S_ISREG(f.St.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  // Read-ahead hints only pay for files longer than one read.
  if (f.St.st_size > static_cast<off_t>(kReadBuffer)) ::posix_fadvise(f.Fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return f;
}

Error ReadPayloadFile(const OpenedFile& f, const std::string& path, char* buf, size_t buf_size,
                      const std::function<Error(std::string_view)>& sink, int64_t* bytes) {
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.Fd.get(), buf, buf_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    if (Error err = sink(std::string_view(buf, static_cast<size_t>(n)))) return err;
    total += n;
    // A regular file reads short only at its end: with the size seen at opening reached, the
    // read that would return nothing is left out. A file that grew meanwhile has a new
    // modification time, which the callers compare.
    if (static_cast<size_t>(n) < buf_size && total >= f.St.st_size) break;
  }
  *bytes = total;
  return {};
}

Result<Time> MtimeNow(const OpenedFile& f, const std::string& path) {
  struct stat st {};
  if (::fstat(f.Fd.get(), &st) != 0) return Fail(Error::Sys("fstat", path, errno));
  return MtimeOf(st);
}

Result<SnapshotIdentity> ComputeSnapshotID(const Context& ctx, PayloadList& payload) {
  auto hasher = std::make_unique<blake3_hasher>();
  blake3_hasher_init(hasher.get());
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  SnapshotIdentity out;
  static const char kNul = '\0';
  const bool debug = Log().Enabled(LogLevel::kDebug);
  auto hash = [&](std::string_view data) -> Error {
    blake3_hasher_update(hasher.get(), data.data(), data.size());
    return {};
  };
  for (size_t i = 0; i < payload.size(); i++) {
    if (Error err = ctx.Err()) return Fail(err);
    std::string_view archive_path = payload.ArchivePath(i);
    std::string_view hash_path = archive_path.substr(std::min<size_t>(5, archive_path.size()));
    if (hash_path.empty()) continue;
    blake3_hasher_update(hasher.get(), hash_path.data(), hash_path.size());
    blake3_hasher_update(hasher.get(), &kNul, 1);
    if (payload.IsDir(i)) continue;

    // The open file is examined before and after reading: one path lookup per file.
    const std::string abs = payload.AbsPath(i);
    auto f = OpenPayloadFile(abs);
    if (!f) {
      if (auto st = LstatPath(abs); !st) return Fail(Errorf("pre-stat %s: %w", abs, st.error()));
      return Fail(Errorf("open %s: %w", abs, f.error()));
    }
    const Time pre = MtimeOf(f->St);
    if (debug) Log().Debug("hashing file", {F("path", abs)});
    int64_t bytes = 0;
    if (Error err = ReadPayloadFile(*f, abs, buf.get(), kReadBuffer, hash, &bytes)) {
      return Fail(Errorf("read %s: %w", abs, err));
    }
    auto post = MtimeNow(*f, abs);
    if (!post) return Fail(Errorf("post-stat %s: %w", abs, post.error()));
    if (*post != pre) return Fail(ErrSnapshotAborted);
    payload.SetMtime(i, *post);
    out.TotalBytes += bytes;
    out.FileCount++;
  }
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(hasher.get(), digest, sizeof digest);
  static const char kHex[] = "0123456789abcdef";
  out.ID.reserve(2 * sizeof digest);
  for (uint8_t b : digest) {
    out.ID += kHex[b >> 4];
    out.ID += kHex[b & 15];
  }
  return out;
}

}  // namespace vn::snapshot
