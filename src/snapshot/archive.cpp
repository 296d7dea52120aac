/*
 * Writes a snapshot archive onto a temporary file in the cache folder, then moves it to a final
 * name. Data flows from a TarWriter through an LZ4 frame sink and a size-capping sink to a file
 * descriptor sink. WriteContent fills the tar stream and checks each payload file's modification
 * time before and after copying it. BuildArchive owns the temporary file, removes it on any
 * failure, and renames it with RenameNoReplace to a name no other file holds. RandomTag supplies
 * the random part of both names.
 */
#include "snapshot/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "snapshot/errors.h"
#include "snapshot/identity.h"
#include "snapshot/sink.h"
#include "snapshot/tar_writer.h"

namespace vn::snapshot {
namespace {

// One 1 MiB copy buffer is allocated per archive and reused for every payload file.
constexpr size_t kCopyBuffer = 1 << 20;

// Six random bytes become twelve lowercase hex characters, high nibble first; a byte 0xA5 adds
// "a5".
std::string RandomTag() {
  unsigned char b[6];
  FillRandom(b, sizeof b);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Moves `from` to `to` unless `to` exists. Returns false (and no error) when it exists.
Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  // EEXIST is the only refusal; EINVAL or ENOSYS mean the flag is not supported here and fall
  // through to link, and any other errno is a hard error.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EEXIST) return false;
  if (e != EINVAL && e != ENOSYS) return Fail(Error::Sys("rename", from, e));
  // File systems without that flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    e = errno;
    if (e == EEXIST) return false;
    return Fail(Error::Sys("link", from, e));
  }
  ::unlink(from.c_str());
  return true;
}

// Writes manifest.json as the first entry, then every payload entry in list order, then closes the
// tar stream. The first error stops the write, and a cancelled ctx is noticed before each entry.
Error WriteContent(const Context& ctx, TarWriter& tar, const PayloadList& payload, const std::string& manifest_json) {
  if (Error err = tar.WriteHeader("manifest.json", static_cast<int64_t>(manifest_json.size()), 0644, '0')) {
    return Errorf("write manifest header: %w", err);
  }
  if (Error err = tar.Write(manifest_json)) return Errorf("write manifest body: %w", err);

  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  const bool debug = Log().Enabled(LogLevel::kDebug);
  auto copy = [&](std::string_view data) { return tar.Write(data); };
  for (size_t i = 0; i < payload.size(); i++) {
    if (Error err = ctx.Err()) return err;
    const std::string_view archive_path = payload.ArchivePath(i);
    // A folder gets a header only: size 0, mode 0755, type '5'.
    if (payload.IsDir(i)) {
      if (Error err = tar.WriteHeader(archive_path, 0, 0755, '5')) {
        return Errorf("write dir header %s: %w", archive_path, err);
      }
      continue;
    }
    // The open file is examined before and after copying: one path lookup per file. When the
    // open fails, the path is examined to tell a file that went or changed from one that cannot
    // be opened.
    const std::string abs = payload.AbsPath(i);
    const Time recorded = payload.Mtime(i);
    auto f = OpenPayloadFile(abs);
    if (!f) {
      auto st = LstatPath(abs);
      if (!st) return Errorf("pre-stat %s: %w", abs, st.error());
      // Per the tests, a file deleted after hashing fails this lstat and yields a pre-stat error
      // rather than ErrSnapshotAborted, while a file whose time moved yields ErrSnapshotAborted.
      if (MtimeOf(*st) != recorded) return ErrSnapshotAborted;
      return Errorf("open %s: %w", abs, f.error());
    }
    const Time pre = MtimeOf(f->St);
    if (pre != recorded) return ErrSnapshotAborted;
    // The header size comes from the fstat taken at open, which is the same view whose time was
    // just checked.
    if (Error err = tar.WriteHeader(archive_path, f->St.st_size, 0644, '0')) {
      return Errorf("write file header %s: %w", archive_path, err);
    }
    if (debug) Log().Debug("writing file to archive", {F("path", abs)});
    int64_t bytes = 0;
    if (Error err = ReadPayloadFile(*f, abs, buf.get(), kCopyBuffer, copy, &bytes)) {
      return Errorf("write %s: %w", abs, err);
    }
    auto post = MtimeNow(*f, abs);
    if (!post) return Errorf("post-stat %s: %w", abs, post.error());
    // A time that differs after the copy means the file was written while it was being read.
    if (*post != pre) return ErrSnapshotAborted;
  }
  if (Error err = tar.Close()) return Errorf("close tar: %w", err);
  return {};
}

}  // namespace

Result<ArchiveFile> BuildArchive(const Context& ctx, const PayloadList& payload, const std::string& cache_dir,
                                 const Manifest& manifest, const ArchiveOptions& options) {
  const std::string& id = manifest.SnapshotID;
  if (Error err = MkdirAll(cache_dir, 0755)) return Fail(Errorf("create cache dir: %w", err));

  // A name of our own: two builds of the same content never share a temporary file.
  std::string tmp;
  UniqueFd file;
  // At most nine names are tried (attempts 0 to 8). O_EXCL turns a taken name into EEXIST, and any
  // other open error ends the build at once.
  for (int attempt = 0; !file; attempt++) {
    tmp = path::Join(cache_dir, id + "." + RandomTag() + ".tar.lz4.tmp");
    file.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file && (errno != EEXIST || attempt >= 8)) {
      return Fail(Errorf("create temp archive: %w", Error::Sys("open", tmp, errno)));
    }
  }

  auto manifest_json = EncodeManifest(manifest);
  Error err;
  if (!manifest_json) {
    err = Errorf("marshal manifest: %w", manifest_json.error());
  } else {
    // The sinks live only inside this block, so they are gone before the descriptor is closed. The
    // descriptor is closed on every path, and the temporary file is unlinked whenever err is set.
    FdSink fd_sink(file.get());
    CappedSink capped(fd_sink, options.SizeCap);
    // The cap sits below LZ4, so it counts compressed bytes.
    Lz4FrameSink lz4(capped);
    if (Error e = lz4.Begin()) {
      file.reset();
      ::unlink(tmp.c_str());
      return Fail(Errorf("configure lz4: %w", e));
    }
    TarWriter tar(lz4);
    err = WriteContent(ctx, tar, payload, *manifest_json);
    if (!err) {
      if (Error e = lz4.Close()) err = Errorf("close lz4: %w", e);
    }
  }
  int close_err = file.Close();
  // A close error is reported only when nothing failed earlier, so the first error is the one
  // kept.
  if (!err && close_err != 0) err = Errorf("close temp archive: %w", Error::Sys("close", tmp, close_err));
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }

  std::string final_path = path::Join(cache_dir, id + ".tar.lz4");
  // "<id>.tar.lz4" is tried first, and each taken name is replaced by a tagged one, for nine tries
  // at most. For example, a second build of the same content lands on "<id>.<tag>.tar.lz4".
  for (int attempt = 0;; attempt++) {
    auto moved = RenameNoReplace(tmp, final_path);
    if (!moved) {
      ::unlink(tmp.c_str());
      return Fail(Errorf("rename archive: %w", moved.error()));
    }
    if (*moved) break;
    if (attempt >= 8) {
      ::unlink(tmp.c_str());
      return Fail(Errorf("rename archive: %w", Error::Sys("rename", tmp, EEXIST)));
    }
    final_path = path::Join(cache_dir, id + "." + RandomTag() + ".tar.lz4");
  }
  // The size is read from the renamed file; if that read fails, the finished archive is removed as
  // well.
  auto st = Stat(final_path);
  if (!st) {
    ::unlink(final_path.c_str());
    return Fail(Errorf("stat final archive: %w", st.error()));
  }
  return ArchiveFile{final_path, static_cast<int64_t>(st->st_size)};
}

}  // namespace vn::snapshot
