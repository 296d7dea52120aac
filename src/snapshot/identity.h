// Snapshot identity: the BLAKE3 hash that names the content of a payload.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "snapshot/payload.h"

namespace vn::snapshot {

struct SnapshotIdentity {
  std::string ID;  // 64 lower-case hexadecimal digits
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  // Each file's modification time as seen after it was read, keyed by absolute path.
  std::unordered_map<std::string, Time> Mtimes;
};

// Hashes the payload: entries sorted by archive path (bytewise); for each entry except "save/",
// its archive path without "save/", one 0x00 byte and, for a file, its whole content. Equal
// payloads give equal ids whatever their times, owners, modes or location. A file whose
// modification time moves while it is read gives ErrSnapshotAborted.
Result<SnapshotIdentity> ComputeSnapshotID(const Context& ctx, const std::vector<PayloadEntry>& entries);

// A copy of `entries` sorted by archive path in ascending byte order.
std::vector<PayloadEntry> SortedByArchivePath(std::vector<PayloadEntry> entries);

// Opens a payload file for reading without following a link and makes sure it is a regular file
// (a link or special file swapped in after it was examined is refused).
Result<UniqueFd> OpenPayloadFile(const std::string& path);

// lstat as a Time-carrying result; the error is the system error ("lstat <path>: ...").
Result<struct stat> LstatPath(const std::string& path);

}  // namespace vn::snapshot
