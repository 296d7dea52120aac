// Snapshot identity: the BLAKE3 hash that names the content of a payload.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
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
};

// Hashes the payload: entries in ascending byte order of archive path; for each entry except
// "save/", its archive path without "save/", one 0x00 byte and, for a file, its whole content.
// Equal payloads give equal ids whatever their times, owners, modes or location. Each file's
// modification time as seen after it was read is recorded in `payload`. A file whose modification
// time moves while it is read gives ErrSnapshotAborted.
Result<SnapshotIdentity> ComputeSnapshotID(const Context& ctx, PayloadList& payload);

// A payload file open for reading, with what fstat saw of it when it was opened.
struct OpenedFile {
  UniqueFd Fd;
  struct stat St {};
};

// Opens a payload file for reading without following a link and makes sure it is a regular file
// (a link or special file swapped in after it was examined is refused).
Result<OpenedFile> OpenPayloadFile(const std::string& path);

// Reads the open file to its end through `buf`, handing each piece to `sink`. The error is the
// read's system error or the sink's error as it is.
Error ReadPayloadFile(const OpenedFile& f, const std::string& path, char* buf, size_t buf_size,
                      const std::function<Error(std::string_view)>& sink, int64_t* bytes);

// The modification time of the open file now. Failure: the system error of fstat.
Result<Time> MtimeNow(const OpenedFile& f, const std::string& path);

// lstat as a result; the error is the system error ("lstat <path>: ...").
Result<struct stat> LstatPath(const std::string& path);

}  // namespace vn::snapshot
