// A strict reader of snapshot archives: an LZ4 frame decoder that verifies the frame's checksums
// and a tar reader over it that hands out every entry with its raw type byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct LZ4F_dctx_s;

namespace vn::restore {

// Decodes the single LZ4 frame that a file holds, handing out the decoded bytes in slices.
class Lz4FrameReader {
 public:
  explicit Lz4FrameReader(int fd);
  ~Lz4FrameReader();
  Lz4FrameReader(const Lz4FrameReader&) = delete;
  Lz4FrameReader& operator=(const Lz4FrameReader&) = delete;

  // Up to `max` decoded bytes, valid until the next call. Empty once the frame has ended, which
  // is only after its content checksum was verified.
  Result<std::string_view> Next(size_t max);
  // Decodes and discards whatever is left of the frame (at most `limit` bytes), then fails when
  // the file holds anything after the frame. Returns how many decoded bytes were discarded.
  Result<int64_t> Finish(int64_t limit);

 private:
  Error Fill();

  int fd_;
  LZ4F_dctx_s* dctx_ = nullptr;
  Error init_err_;
  std::vector<char> in_;
  size_t in_pos_ = 0, in_len_ = 0;
  std::vector<char> out_;
  size_t out_pos_ = 0, out_len_ = 0;
  bool frame_done_ = false;
  bool file_eof_ = false;
};

// One entry of a tar stream as the archive states it. Extended headers (PAX 'x') and GNU long
// names ('L', 'K') are consumed and applied to the entry they precede; they are never entries.
struct TarHeader {
  std::string name;
  char type = 0;      // the raw type byte; the old regular-file type 0 reads as '0' (or '5' for "x/")
  int64_t size = 0;   // content bytes (none for links, folders and devices)
};

class TarReader {
 public:
  // Names longer than `max_name_bytes` are refused, and so are extended records that could not
  // hold a name of that length.
  TarReader(Lz4FrameReader& src, size_t max_name_bytes);

  // The next entry, or nullopt at the end of the archive; skips what is left of the current one.
  Result<std::optional<TarHeader>> Next();
  // Up to `max` bytes of the current entry's content; empty at its end.
  Result<std::string_view> Read(size_t max);

 private:
  Error ReadExact(char* dst, size_t n, bool* clean_eof = nullptr);
  Error Skip(int64_t n);
  Result<std::string> ReadBody(int64_t size, int64_t cap);

  Lz4FrameReader& src_;
  size_t max_name_;
  int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  int64_t padding_ = 0;    // zero bytes after the content up to the next block
};

}  // namespace vn::restore
