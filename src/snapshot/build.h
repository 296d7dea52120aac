// BuildSnapshot: one snapshot request in, one of three outcomes out (gate skip, up to date, or a
// built archive in the cache folder).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "snapshot/archive.h"
#include "snapshot/errors.h"
#include "snapshot/records.h"

namespace vn::snapshot {

struct BuildOptions {
  std::function<Time()> Now;  // wall clock; Time::Now when empty
  uint64_t SizeCap = kMaxArchiveBytes;
  // Runs after the payload was hashed and before the archive is written (a test seam).
  std::function<void()> AfterHashing;
  // Runs at each folder or file the payload scan reaches, before the scan reads it; tests slow or
  // hold a build here, as a slow disk would.
  std::function<void(const Context& ctx, const std::string& path)> ScanStep;
};

// Selects the payload, applies the timestamp gate, computes the snapshot id, skips ids already
// stored and otherwise writes the archive into `cache_dir`. The gate lets the build go on when the
// request gives no last check time, is forced, or has payload files and a newest payload time
// (files and the folders holding them) not before the last check time. Once `ctx` ends, the
// payload scan stops at its next folder or file.
Result<BuiltArchive> BuildSnapshot(const Context& ctx, const std::string& cache_dir, const SnapshotRequest& req,
                                   const BuildOptions& options = {});

}  // namespace vn::snapshot
