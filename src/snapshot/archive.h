// The snapshot archive: an LZ4 frame around a tar stream holding "manifest.json" first, then the
// payload in ascending byte order of archive path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "snapshot/payload.h"
#include "snapshot/records.h"

namespace vn::snapshot {

// The largest archive file we write: 2 GiB.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{2} << 30;

struct ArchiveFile {
  std::string Path;
  int64_t SizeBytes = 0;
};

struct ArchiveOptions {
  uint64_t SizeCap = kMaxArchiveBytes;  // bytes of archive file; tests make it small
};

// Writes the archive of `payload` into `cache_dir` (created with mode 0755 when missing). It is
// written under a temporary name of its own ("<id>.<random>.tar.lz4.tmp") and then given a final
// name that no other file has: "<id>.tar.lz4", or "<id>.<random>.tar.lz4" when that name is taken,
// so an archive that an upload still holds is never replaced. A file whose modification time
// differs from the one the payload records (ComputeSnapshotID records it while hashing) or moves
// while it is copied gives ErrSnapshotAborted; a compressed size above the cap gives
// ErrSnapshotTooLarge. A failed build leaves no file behind.
Result<ArchiveFile> BuildArchive(const Context& ctx, const PayloadList& payload, const std::string& cache_dir,
                                 const Manifest& manifest, const ArchiveOptions& options = {});

}  // namespace vn::snapshot
