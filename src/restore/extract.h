// Validation and extraction of a downloaded snapshot archive, and the staging folder it lands in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace vn::restore {

// The largest archive the service ever writes or reads.
inline constexpr int64_t kMaxArchiveBytes = 2147483648;

// Bounds on what one archive may make us read and write.
struct ExtractLimits {
  int64_t max_archive_bytes = kMaxArchiveBytes;
  // Lowered to the manifest's "total_bytes" once the manifest is read.
  int64_t max_extracted_bytes = int64_t{64} << 30;
  int64_t max_entries = 1'000'000;
  size_t max_path_bytes = 4096;
  // Free bytes on the file system of a folder; statvfs when empty. Replaceable for tests.
  std::function<Result<int64_t>(const std::string& dir)> free_bytes;
  // Whether the file system of a folder takes names that differ only in case for the same file;
  // a probe file in the folder tells when empty. Replaceable for tests.
  std::function<Result<bool>(const std::string& dir)> folds_case;
};

// The most bytes a download of a history entry may bring: the entry's archive size when the
// backend states one (0 when unknown), never more than the 2 GiB cap.
int64_t DownloadCap(int64_t archive_size_bytes);

// A new "vn-restore-*" folder (mode 0700) beside a destination, removed with everything in it on
// destruction. While it exists, recovery in this process leaves it alone.
class StagingDir {
 public:
  // `before_create`, when given, learns the folder's path before the folder exists (the journal
  // records it there); its error is returned as it is. Error: "create staging dir in %s: %w".
  static Result<StagingDir> Create(const std::string& parent,
                                   const std::function<Error(const std::string&)>& before_create = nullptr);
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();
  // Removes the folder now (best effort); afterwards the object holds nothing.
  void Remove();
  const std::string& path() const { return path_; }

 private:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The downloaded archive: a new "archive-*.tar.lz4" file (mode 0600) in the staging folder that
// refuses to grow beyond its cap.
class ArchiveFile {
 public:
  // Error: "create temp file: %w".
  static Result<ArchiveFile> Create(const std::string& staging_dir, int64_t cap);
  // Appends bytes; more than the cap in total is ErrInvalidArchive.
  Error Write(std::string_view bytes);
  // Closes the file; on any earlier or closing failure the file is removed.
  Error Close();
  const std::string& path() const { return path_; }
  int64_t size() const { return written_; }

 private:
  ArchiveFile(UniqueFd fd, std::string path, int64_t cap) : fd_(std::move(fd)), path_(std::move(path)), cap_(cap) {}
  UniqueFd fd_;
  std::string path_;
  int64_t cap_ = 0;
  int64_t written_ = 0;
};

// What an archive's "save/" folder held after extraction.
struct Extracted {
  std::string save_dir;               // the extracted "save" folder
  std::vector<std::string> children;  // names of its children, in byte order (at least one)
  // The single child's path, the copy that replaces the destination; empty when "save/" held
  // several children (each then replaces the entry of its name beside the destination).
  std::string result;
};

// Reads the archive as an LZ4 frame around a tar stream, refusing anything but regular files,
// hard links (extracted empty) and folders below "save/" plus "manifest.json", and extracts it
// into "extract" inside `staging_dir`. "manifest.json" must be the first entry, and a non-empty
// `expected_snapshot_id` must equal its id. Names that differ only in case are refused where the
// file system would take them for one. Modes, owners and times in the archive are not applied. The whole frame is decoded,
// so its content checksum is verified before anything is reported as extracted. Once the manifest
// is read, content beyond its "total_bytes" is ErrInvalidArchive, and a file system without room
// for what is still to come is ErrNoSpace.
Result<Extracted> ValidateAndExtract(const Context& ctx, const std::string& archive_path, const std::string& staging_dir,
                                     std::string_view expected_snapshot_id, const ExtractLimits& limits = {});

}  // namespace vn::restore
