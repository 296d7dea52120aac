#include "restore/extract.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "restore/active.h"
#include "restore/archive_reader.h"
#include "restore/restore.h"
#include "restore/swap.h"

namespace vn::restore {
namespace {

constexpr int64_t kMaxManifestBytes = 16 << 20;
constexpr size_t kCopyChunk = 1 << 20;

// Lower-case form of a name, for spotting names that only a case-insensitive file system would
// take for the same.
std::string LowerName(std::string_view s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
    } else {
      AppendRune(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8)) : r);
    }
    s.remove_prefix(n);
  }
  return out;
}

bool HasDotDot(std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

struct ManifestFacts {
  std::string snapshot_id;
  std::optional<int64_t> total_bytes;
};

// Decodes a manifest far enough to know its snapshot id and size; members of the wrong JSON type
// fail it, unknown members are ignored.
Result<ManifestFacts> ReadManifestFacts(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (Error err = ExpectObject(*doc, "manifest")) return Fail(err);
  for (const char* key : {"version", "game_id", "total_bytes", "file_count", "layout_id", "layout_version"}) {
    if (auto v = ReadInt(*doc, key); !v) return Fail(v.error());
  }
  for (const char* key : {"archive_format", "save_id", "game_name", "game_version", "layout_source"}) {
    if (auto v = ReadString(*doc, key); !v) return Fail(v.error());
  }
  if (auto v = ReadTime(*doc, "created_at"); !v) return Fail(v.error());
  if (auto v = ReadBool(*doc, "name_extraction_failed"); !v) return Fail(v.error());
  auto id = ReadString(*doc, "snapshot_id");
  if (!id) return Fail(id.error());
  ManifestFacts out;
  out.snapshot_id = id->value_or("");
  out.total_bytes = *ReadInt(*doc, "total_bytes");
  return out;
}

Result<int64_t> StatvfsFreeBytes(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return Fail(Error::Sys("statvfs", dir, errno));
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Creates a file with an upper-case name in `dir` and looks for it by its lower-case name.
Result<bool> ProbeFoldsCase(const std::string& dir) {
  const std::string upper = path::Join(dir, ".VN-CASE-PROBE"), lower = path::Join(dir, ".vn-case-probe");
  UniqueFd fd(::open(upper.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::Sys("open", upper, errno));
  fd.reset();
  struct stat st;
  const bool folds = ::lstat(lower.c_str(), &st) == 0;
  ::unlink(upper.c_str());
  return folds;
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return kOk;
}

class Extractor {
 public:
  Extractor(const Context& ctx, const ExtractLimits& limits, std::string extract_dir)
      : ctx_(ctx), limits_(limits), dir_(std::move(extract_dir)), max_extracted_(limits.max_extracted_bytes) {}

  Result<Extracted> Run(int archive_fd, std::string_view expected_id) {
    Lz4FrameReader frame(archive_fd);
    TarReader tar(frame, limits_.max_path_bytes);
    bool manifest_seen = false;
    int64_t entries = 0;
    for (;;) {
      if (Error err = ctx_.Err()) return Fail(err);
      auto next = tar.Next();
      if (!next) return Fail(Errorf("%w: read tar entry: %w", ErrInvalidArchive, next.error()));
      if (!*next) break;
      const TarHeader& h = **next;
      if (++entries > limits_.max_entries) {
        return Fail(Errorf("%w: more than %d entries in archive", ErrInvalidArchive, limits_.max_entries));
      }
      if (h.type != '0' && h.type != '1' && h.type != '5') {
        return Fail(Errorf("%w: entry %q has disallowed type %d (symlink or special file)", ErrInvalidArchive, h.name,
                           static_cast<int>(static_cast<unsigned char>(h.type))));
      }
      if (h.name.starts_with("/")) return Fail(Errorf("%w: absolute path in archive: %q", ErrInvalidArchive, h.name));
      if (HasDotDot(h.name)) return Fail(Errorf("%w: path traversal in archive: %q", ErrInvalidArchive, h.name));

      // The writer puts the manifest first: its size check must come before any content.
      if (entries == 1 && h.name != "manifest.json") {
        return Fail(Errorf("%w: manifest.json not found in archive before %q; it must be the first entry",
                           ErrInvalidArchive, h.name));
      }
      if (h.name == "manifest.json") {
        if (Error err = CheckManifest(tar, h, expected_id)) return Fail(err);
        manifest_seen = true;
      } else if (h.name == "save" || h.name.starts_with("save/")) {
        if (Error err = ExtractEntry(tar, h)) return Fail(err);
      } else {
        return Fail(Errorf("%w: unexpected root entry %q (must be manifest.json or save/**)", ErrInvalidArchive, h.name));
      }
    }
    // Whatever follows the tar end still belongs to the frame; decode it so its checksum is checked.
    auto rest = frame.Finish(limits_.max_extracted_bytes - extracted_);  // padding, not content
    if (!rest) return Fail(Errorf("%w: read tar entry: %w", ErrInvalidArchive, rest.error()));
    if (!manifest_seen) return Fail(Errorf("%w: manifest.json not found in archive", ErrInvalidArchive));
    return ListSave();
  }

 private:
  Error CheckManifest(TarReader& tar, const TarHeader& h, std::string_view expected_id) {
    if (h.size > kMaxManifestBytes) {
      return Errorf("%w: read manifest: %w", ErrInvalidArchive,
                    Errorf("manifest larger than %d bytes", kMaxManifestBytes));
    }
    std::string text;
    for (;;) {
      auto chunk = tar.Read(kCopyChunk);
      if (!chunk) return Errorf("%w: read manifest: %w", ErrInvalidArchive, chunk.error());
      if (chunk->empty()) break;
      text.append(*chunk);
    }
    auto facts = ReadManifestFacts(text);
    if (!facts) return Errorf("%w: parse manifest: %w", ErrInvalidArchive, facts.error());
    if (!expected_id.empty() && facts->snapshot_id != expected_id) {
      return Errorf("%w: got %q, want %q", ErrSnapshotMismatch, facts->snapshot_id, expected_id);
    }
    if (facts->total_bytes) return LimitTo(*facts->total_bytes);
    return kOk;
  }

  // The manifest says how much the save holds: no more is extracted, and the file system must
  // have room for what is still to come before any of it is written.
  Error LimitTo(int64_t total_bytes) {
    max_extracted_ = std::min(max_extracted_, std::max<int64_t>(total_bytes, 0));
    if (extracted_ > max_extracted_) return ExceedsErr();
    const int64_t need = max_extracted_ - extracted_;
    auto free = limits_.free_bytes ? limits_.free_bytes(dir_) : StatvfsFreeBytes(dir_);
    if (!free) return Errorf("check free space: %w", free.error());
    if (need > *free) {
      // The staging folder goes with the restore; the folder beside it is the destination's.
      return Errorf("%w: the snapshot needs %d more bytes on the file system of %s, only %d are free", ErrNoSpace,
                    need, path::Dir(path::Dir(dir_)), *free);
    }
    return kOk;
  }

  Error ExceedsErr() const {
    if (max_extracted_ < limits_.max_extracted_bytes) {
      return Errorf("%w: extracted content exceeds the manifest's total_bytes %d", ErrInvalidArchive, max_extracted_);
    }
    return Errorf("%w: extracted content exceeds %d bytes", ErrInvalidArchive, limits_.max_extracted_bytes);
  }

  Error ExtractEntry(TarReader& tar, const TarHeader& h) {
    std::string clean = path::Clean(h.name);
    if (NamesRestorePiece(clean)) return Errorf("%w: restore leftover name in archive: %q", ErrInvalidArchive, h.name);
    if (Error err = CheckCase(clean, h.name)) return err;
    std::string target = path::Join(dir_, clean);
    if (h.type == '5') {
      if (Error err = MkdirAll(target, 0755)) return Errorf("create dir %s: %w", target, err);
      return kOk;
    }
    if (Error err = MkdirAll(path::Dir(target), 0755)) return Errorf("create parent for %s: %w", target, err);
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return Errorf("create file %s: %w", target, Error::Sys("open", target, errno));
    for (;;) {
      auto chunk = tar.Read(kCopyChunk);
      if (!chunk) return Errorf("%w: read tar entry: %w", ErrInvalidArchive, chunk.error());
      if (chunk->empty()) break;
      extracted_ += static_cast<int64_t>(chunk->size());
      if (extracted_ > max_extracted_) return ExceedsErr();
      if (Error err = WriteAll(fd.get(), *chunk)) return Errorf("write file %s: %w", target, err);
    }
    if (int rc = fd.Close(); rc != 0) return Errorf("write file %s: %w", target, Error::Sys("close", target, rc));
    return kOk;
  }

  // Two names that differ only in case would land on one file where the file system folds case.
  Error CheckCase(const std::string& clean, const std::string& name) {
    if (!folds_case_) {
      auto folds = limits_.folds_case ? limits_.folds_case(dir_) : ProbeFoldsCase(dir_);
      if (!folds) return Errorf("check case folding: %w", folds.error());
      folds_case_ = *folds;
    }
    if (!*folds_case_) return kOk;
    auto [it, inserted] = names_.try_emplace(LowerName(clean), clean, name);
    if (!inserted && it->second.first != clean) {
      return Errorf("%w: case collision between %q and %q", ErrInvalidArchive, it->second.second, name);
    }
    return kOk;
  }

  Result<Extracted> ListSave() {
    Extracted out;
    out.save_dir = path::Join(dir_, "save");
    DIR* d = ::opendir(out.save_dir.c_str());
    if (d == nullptr) return Fail(Errorf("read extracted save/: %w", Error::Sys("open", out.save_dir, errno)));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") out.children.emplace_back(name);
      errno = 0;
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return Fail(Errorf("read extracted save/: %w", Error::Sys("readdirent", out.save_dir, read_errno)));
    if (out.children.empty()) return Fail(Errorf("%w: save/ directory is empty", ErrInvalidArchive));
    std::sort(out.children.begin(), out.children.end());
    if (out.children.size() == 1) out.result = path::Join(out.save_dir, out.children[0]);
    return out;
  }

  const Context& ctx_;
  const ExtractLimits& limits_;
  std::string dir_;
  int64_t max_extracted_;  // the limits' cap, lowered by the manifest
  int64_t extracted_ = 0;
  std::optional<bool> folds_case_;  // asked at the first name
  // lower-case form -> the first name seen, cleaned and as the archive spells it
  std::unordered_map<std::string, std::pair<std::string, std::string>> names_;
};

}  // namespace

int64_t DownloadCap(int64_t archive_size_bytes) {
  if (archive_size_bytes > 0 && archive_size_bytes < kMaxArchiveBytes) return archive_size_bytes;
  return kMaxArchiveBytes;
}

Result<StagingDir> StagingDir::Create(const std::string& parent,
                                      const std::function<Error(const std::string&)>& before_create) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0;; ++attempt) {
    unsigned char raw[6];
    FillRandom(raw, sizeof raw);
    std::string name = "vn-restore-";
    for (unsigned char c : raw) name.push_back(kChars[c % 62]);
    std::string dir = path::Join(parent, name);
    // Marked before anyone can read its name, so recovery in this process leaves it alone.
    detail::MarkActive(dir);
    if (before_create) {
      if (Error err = before_create(dir)) {
        detail::UnmarkActive(dir);
        return Fail(err);
      }
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return StagingDir(std::move(dir));
    int e = errno;
    detail::UnmarkActive(dir);
    if (e != EEXIST || attempt == 99) {
      return Fail(Errorf("create staging dir in %s: %w", parent, Error::Sys("mkdir", dir, e)));
    }
  }
}

StagingDir::~StagingDir() { Remove(); }

void StagingDir::Remove() {
  if (path_.empty()) return;
  if (Error err = RemoveAll(path_)) Log().Warn("restore: staging folder not removed", {Err(err), F("path", path_)});
  detail::UnmarkActive(path_);
  path_.clear();
}

Result<ArchiveFile> ArchiveFile::Create(const std::string& staging_dir, int64_t cap) {
  std::string tmpl = path::Join(staging_dir, "archive-XXXXXX.tar.lz4");
  int fd = ::mkostemps(tmpl.data(), 8, O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("create temp file: %w", Error::Sys("open", tmpl, errno)));
  return ArchiveFile(UniqueFd(fd), std::move(tmpl), cap);
}

Error ArchiveFile::Write(std::string_view bytes) {
  if (!fd_) return Error::New("write archive: file is closed");
  if (static_cast<int64_t>(bytes.size()) > cap_ - written_) {
    fd_.reset();
    ::unlink(path_.c_str());
    return Errorf("%w: archive larger than %d bytes", ErrInvalidArchive, cap_);
  }
  if (Error err = WriteAll(fd_.get(), bytes)) {
    fd_.reset();
    ::unlink(path_.c_str());
    return Errorf("write archive: %w", err);
  }
  written_ += static_cast<int64_t>(bytes.size());
  return kOk;
}

Error ArchiveFile::Close() {
  if (!fd_) return kOk;
  if (int rc = fd_.Close(); rc != 0) {
    ::unlink(path_.c_str());
    return Errorf("write archive: %w", Error::Sys("close", path_, rc));
  }
  return kOk;
}

Result<Extracted> ValidateAndExtract(const Context& ctx, const std::string& archive_path, const std::string& staging_dir,
                                     std::string_view expected_snapshot_id, const ExtractLimits& limits) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Errorf("open archive: %w", Error::Sys("open", archive_path, errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errorf("open archive: %w", Error::Sys("stat", archive_path, errno)));
  if (st.st_size > limits.max_archive_bytes) {
    return Fail(Errorf("%w: archive larger than %d bytes", ErrInvalidArchive, limits.max_archive_bytes));
  }
  std::string extract_dir = path::Join(staging_dir, "extract");
  if (::mkdir(extract_dir.c_str(), 0755) != 0) {
    return Fail(Errorf("create extract dir: %w", Error::Sys("mkdir", extract_dir, errno)));
  }
  Extractor extractor(ctx, limits, extract_dir);
  return extractor.Run(fd.get(), expected_snapshot_id);
}

}  // namespace vn::restore
