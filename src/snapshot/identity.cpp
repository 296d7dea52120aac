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

std::vector<PayloadEntry> SortedByArchivePath(std::vector<PayloadEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const PayloadEntry& a, const PayloadEntry& b) { return a.ArchivePath < b.ArchivePath; });
  return entries;
}

Result<struct stat> LstatPath(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Sys("lstat", path, errno));
  return st;
}

Result<UniqueFd> OpenPayloadFile(const std::string& path) {
  // O_NONBLOCK keeps a named pipe swapped in from blocking the open; it changes nothing for
  // regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Sys("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

Result<SnapshotIdentity> ComputeSnapshotID(const Context& ctx, const std::vector<PayloadEntry>& entries) {
  const std::vector<PayloadEntry> sorted = SortedByArchivePath(entries);
  auto hasher = std::make_unique<blake3_hasher>();
  blake3_hasher_init(hasher.get());
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  SnapshotIdentity out;
  static const char kNul = '\0';
  for (const PayloadEntry& e : sorted) {
    if (Error err = ctx.Err()) return Fail(err);
    std::string_view hash_path = std::string_view(e.ArchivePath).substr(std::min<size_t>(5, e.ArchivePath.size()));
    if (hash_path.empty()) continue;
    blake3_hasher_update(hasher.get(), hash_path.data(), hash_path.size());
    blake3_hasher_update(hasher.get(), &kNul, 1);
    if (e.IsDir) continue;

    auto pre = LstatPath(e.AbsPath);
    if (!pre) return Fail(Errorf("pre-stat %s: %w", e.AbsPath, pre.error()));
    Log().Debug("hashing file", {F("path", e.AbsPath)});
    auto fd = OpenPayloadFile(e.AbsPath);
    if (!fd) return Fail(Errorf("open %s: %w", e.AbsPath, fd.error()));
    int64_t bytes = 0;
    for (;;) {
      ssize_t n = ::read(fd->get(), buf.get(), kReadBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("read %s: %w", e.AbsPath, Error::Sys("read", e.AbsPath, errno)));
      }
      if (n == 0) break;
      blake3_hasher_update(hasher.get(), buf.get(), static_cast<size_t>(n));
      bytes += n;
    }
    fd->reset();
    auto post = LstatPath(e.AbsPath);
    if (!post) return Fail(Errorf("post-stat %s: %w", e.AbsPath, post.error()));
    if (MtimeOf(*post) != MtimeOf(*pre)) return Fail(ErrSnapshotAborted);
    out.Mtimes[e.AbsPath] = MtimeOf(*post);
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
