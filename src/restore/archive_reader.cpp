/*
 * Streams a tar archive out of one lz4 frame read from a file descriptor. Lz4FrameReader decodes
 * into a fixed output buffer and hands out views into it; a later refill may overwrite the bytes
 * behind earlier views. TarReader pulls exact byte counts through those views and parses 512-byte
 * headers, folding PAX 'x' and GNU 'L'/'K' records into the entry that follows. It tracks the
 * unread content and padding so the next header call skips them. After the tar end, Finish drains
 * the frame and checks that nothing follows it in the file.
 */
#include "restore/archive_reader.h"

#include <errno.h>
#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace vn::restore {
namespace {

// Compressed bytes requested per read call.
constexpr size_t kInBuffer = 256 * 1024;
constexpr size_t kOutBuffer = 4 * 1024 * 1024;  // the largest block, so blocks decode in place
// Tar headers, content padding and the end marker all come in units of this size.
constexpr size_t kBlock = 512;
// An extended header larger than this is no header a writer of ours makes.
constexpr int64_t kMaxPaxHeader = 1 << 20;

// Every format error is prefixed with "tar: ".
Error Corrupt(std::string_view what) { return Error::New("tar: " + std::string(what)); }

// An octal field (spaces and NULs around it allowed) or a base-256 number (high bit set).
std::optional<int64_t> ParseNumber(const char* field, size_t len) {
  // Base-256 form: bit 7 of the first byte marks it, bit 6 is the sign, and the low six bits begin
  // the value, with each later byte shifted in below. For example, bytes 0x80, 0x01, 0x00 give
  // 256.
  auto b = reinterpret_cast<const unsigned char*>(field);
  if (len > 0 && (b[0] & 0x80)) {
    if (b[0] & 0x40) return std::nullopt;  // negative
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      // A value under 2^55 stays under 2^63 after the 8-bit shift, so the result always fits in
      // int64.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | b[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < len && (field[i] == ' ' || field[i] == 0)) ++i;
  size_t end = len;
  while (end > i && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  // A field that is entirely blank or NUL reads as zero.
  if (i == end) return 0;
  int64_t v = 0;
  for (; i < end; ++i) {
    if (field[i] < '0' || field[i] > '7') return std::nullopt;
    // Above INT64_MAX >> 3, multiplying by 8 would overflow. For example, "0000644" parses as 420.
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (field[i] - '0');
  }
  return v;
}

// Tar fields need not end in a NUL when full, so the string is cut at the first NUL or at the
// field's width.
std::string CString(const char* field, size_t len) {
  return std::string(field, strnlen(field, len));
}

// The stored checksum is at offset 148. The sum is taken with those 8 bytes counted as spaces, and
// either the unsigned or the signed byte sum is accepted.
bool ChecksumOK(const char* blk) {
  auto stored = ParseNumber(blk + 148, 8);
  if (!stored) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : blk[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// Types whose header is the whole entry: any size field they carry is not followed by content.
bool HeaderOnly(char type) { return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6'; }

// Only path and size are kept; other keys are parsed and dropped, and a later record with the same
// key overwrites an earlier one.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<int64_t> size;
};

// Applies "LEN key=value\n" records to `out`.
Error ParsePax(std::string_view body, PaxRecords& out) {
  while (!body.empty()) {
    size_t sp = body.find(' ');
    // The length is 1 to 20 decimal digits followed by a space.
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return Corrupt("invalid PAX record");
    int64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (body[i] < '0' || body[i] > '9') return Corrupt("invalid PAX record");
      len = len * 10 + (body[i] - '0');
    }
    // LEN counts the whole record, including its own digits, the space and the newline. For
    // example, "13 path=a/bc\n" is 2 + 1 + 9 + 1 = 13 bytes.
    if (len <= static_cast<int64_t>(sp) + 1 || static_cast<size_t>(len) > body.size() || body[len - 1] != '\n') {
      return Corrupt("invalid PAX record");
    }
    // The key=value part leaves out the digits, the space and the newline: 13 - 2 - 2 = 9 bytes in
    // the example.
    std::string_view rec = body.substr(sp + 1, len - sp - 2);
    body.remove_prefix(len);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return Corrupt("invalid PAX record");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // Sparse entries are refused outright instead of being misread as plain content.
    if (key.starts_with("GNU.sparse.")) return Corrupt("sparse files are not supported");
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return Corrupt("name contains a NUL byte");
      out.path = std::string(value);
    } else if (key == "size") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars would accept a leading minus, so it is refused separately; an empty value or
      // trailing bytes also fail.
      if (value.empty() || value[0] == '-' || ec != std::errc() || end != value.data() + value.size()) {
        return Corrupt("invalid PAX size");
      }
      out.size = n;
    }
  }
  return kOk;
}

}  // namespace

// A constructor cannot return an Error, so a context-creation failure is kept in init_err_ and
// returned by the first Fill.
Lz4FrameReader::Lz4FrameReader(int fd) : fd_(fd), in_(kInBuffer), out_(kOutBuffer) {
  LZ4F_dctx* dctx = nullptr;
  size_t rc = LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  if (LZ4F_isError(rc)) {
    init_err_ = Errorf("lz4: %s", LZ4F_getErrorName(rc));
  } else {
    dctx_ = dctx;
  }
}

// The context is freed only if it was created.
Lz4FrameReader::~Lz4FrameReader() {
  if (dctx_ != nullptr) LZ4F_freeDecompressionContext(dctx_);
}

// Decodes until there is unread output or the frame has ended. More compressed input is read only
// after the previous input has been fully consumed.
Error Lz4FrameReader::Fill() {
  if (init_err_) return init_err_;
  while (out_pos_ == out_len_ && !frame_done_) {
    if (in_pos_ == in_len_) {
      // The file ending before the frame is complete is an error.
      if (file_eof_) return Error::New("lz4: unexpected end of frame");
      ssize_t n;
      do {
        n = ::read(fd_, in_.data(), in_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Error::Sys("read", errno);
      in_pos_ = 0;
      in_len_ = static_cast<size_t>(n);
      // On end of file, the loop runs again and reports an unexpected end unless the frame has
      // already finished.
      if (n == 0) {
        file_eof_ = true;
        continue;
      }
    }
    // dst and src go in as capacities and come back as the bytes produced and consumed. A call may
    // consume input yet produce nothing, and the loop then continues.
    size_t dst = out_.size(), src = in_len_ - in_pos_;
    size_t rc = LZ4F_decompress(dctx_, out_.data(), &dst, in_.data() + in_pos_, &src, nullptr);
    if (LZ4F_isError(rc)) return Errorf("lz4: %s", LZ4F_getErrorName(rc));
    in_pos_ += src;
    out_pos_ = 0;
    out_len_ = dst;
    // A return of zero means the frame is complete. From then on, Next yields empty views once the
    // output is used up.
    if (rc == 0) frame_done_ = true;
  }
  return kOk;
}

// Returns up to max bytes. The view is empty only after the frame has ended and all its output has
// been handed out.
Result<std::string_view> Lz4FrameReader::Next(size_t max) {
  if (Error err = Fill()) return Fail(err);
  size_t n = std::min(max, out_len_ - out_pos_);
  std::string_view s(out_.data() + out_pos_, n);
  out_pos_ += n;
  return s;
}

// Discards decoded bytes left after the tar end, up to limit, then requires the file to end
// exactly where the frame ends.
Result<int64_t> Lz4FrameReader::Finish(int64_t limit) {
  int64_t discarded = 0;
  for (;;) {
    auto chunk = Next(kOutBuffer);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    discarded += static_cast<int64_t>(chunk->size());
    if (discarded > limit) return Fail(Errorf("more than %d bytes after the end of the tar stream", limit));
  }
  // Compressed bytes still buffered beyond the frame's end mean trailing data.
  if (in_pos_ < in_len_) return Fail(Error::New("data after the end of the lz4 frame"));
  char probe;
  ssize_t n;
  do {
    // A one-byte probe: any further byte in the file is trailing data.
    n = ::read(fd_, &probe, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::Sys("read", errno));
  if (n > 0) return Fail(Error::New("data after the end of the lz4 frame"));
  return discarded;
}

// src is held by reference and must outlive the TarReader.
TarReader::TarReader(Lz4FrameReader& src, size_t max_name_bytes) : src_(src), max_name_(max_name_bytes) {}

// Next may return fewer bytes than asked, so this loops. clean_eof is set only when the stream
// ends before the first byte; a partial read is corruption.
Error TarReader::ReadExact(char* dst, size_t n, bool* clean_eof) {
  size_t got = 0;
  while (got < n) {
    auto chunk = src_.Next(n - got);
    if (!chunk) return chunk.error();
    if (chunk->empty()) {
      if (got == 0 && clean_eof != nullptr) {
        *clean_eof = true;
        return kOk;
      }
      return Corrupt("unexpected end of archive");
    }
    std::memcpy(dst + got, chunk->data(), chunk->size());
    got += chunk->size();
  }
  return kOk;
}

// Discards in chunks of at most the output buffer size.
Error TarReader::Skip(int64_t n) {
  while (n > 0) {
    auto chunk = src_.Next(static_cast<size_t>(std::min<int64_t>(n, kOutBuffer)));
    if (!chunk) return chunk.error();
    if (chunk->empty()) return Corrupt("unexpected end of archive");
    n -= static_cast<int64_t>(chunk->size());
  }
  return kOk;
}

// The cap is checked before allocating. For example, size 600 reads 600 bytes and then skips (512
// - 88) % 512 = 424 padding bytes.
Result<std::string> TarReader::ReadBody(int64_t size, int64_t cap) {
  if (size > cap) return Fail(Corrupt("extended header too large"));
  std::string body(static_cast<size_t>(size), '\0');
  if (Error err = ReadExact(body.data(), body.size())) return Fail(err);
  if (Error err = Skip((kBlock - size % kBlock) % kBlock)) return Fail(err);
  return body;
}

// Skipping the previous entry's unread content and padding first means callers need not read an
// entry to its end.
Result<std::optional<TarHeader>> TarReader::Next() {
  if (Error err = Skip(remaining_ + padding_)) return Fail(err);
  remaining_ = padding_ = 0;

  // Metadata records gathered here apply only to the next real header.
  PaxRecords pax;
  std::optional<std::string> long_name;
  std::array<char, kBlock> blk;
  for (;;) {
    bool eof = false;
    if (Error err = ReadExact(blk.data(), kBlock, &eof)) return Fail(err);
    // The stream ending exactly at a header boundary is taken as the end, even without zero
    // blocks.
    if (eof) return std::optional<TarHeader>();
    if (std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) {
      // The end is two zero blocks (a stream that stops after one is accepted too).
      if (Error err = ReadExact(blk.data(), kBlock, &eof)) return Fail(err);
      if (eof || std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) {
        return std::optional<TarHeader>();
      }
      return Fail(Corrupt("zero block inside the archive"));
    }
    if (!ChecksumOK(blk.data())) return Fail(Corrupt("invalid header checksum"));
    // The type byte is at offset 156 and the size field at offset 124.
    char type = blk[156];
    auto size = ParseNumber(blk.data() + 124, 12);
    if (!size) return Fail(Corrupt("invalid size field"));

    // An extended header merges its records into pax, and the loop reads the header they describe.
    if (type == 'x') {
      auto body = ReadBody(*size, kMaxPaxHeader);
      if (!body) return Fail(body.error());
      if (Error err = ParsePax(*body, pax)) return Fail(err);
      continue;
    }
    if (type == 'L' || type == 'K') {
      // The cap leaves room for the longest name plus a terminating NUL.
      auto body = ReadBody(*size, static_cast<int64_t>(max_name_) + 1);
      if (!body) return Fail(body.error());
      if (type == 'K') continue;  // a long link target: links carry nothing we keep
      size_t nul = body->find('\0');
      if (nul != std::string::npos) {
        // Trailing NULs are trimmed, but a NUL followed by other bytes is refused.
        if (body->find_first_not_of('\0', nul) != std::string::npos) return Fail(Corrupt("name contains a NUL byte"));
        body->resize(nul);
      }
      long_name = std::move(*body);
      continue;
    }

    TarHeader h;
    // Precedence is the PAX path, then the GNU long name, then the header's own name field.
    if (pax.path) {
      h.name = *pax.path;
    } else if (long_name) {
      h.name = *long_name;
    } else {
      h.name = CString(blk.data(), 100);
      // POSIX ustar keeps the leading part of a long name in the prefix field; GNU headers use
      // those bytes for other things.
      if (std::memcmp(blk.data() + 257, "ustar\0", 6) == 0) {
        std::string prefix = CString(blk.data() + 345, 155);
        if (!prefix.empty()) h.name = prefix + "/" + h.name;
      }
    }
    // The name limit applies whichever source supplied the name.
    if (h.name.size() > max_name_) return Fail(Corrupt(Sprintf("name longer than %d bytes", max_name_)));
    h.type = type;
    // An old-style NUL type is a regular file, or a directory when the name ends in '/'.
    if (type == '\0') h.type = h.name.ends_with("/") ? '5' : '0';
    // A PAX size overrides the header's size field.
    h.size = pax.size.value_or(*size);
    // Header-only types carry no content, so nothing is skipped after them even if their size
    // field is non-zero.
    if (HeaderOnly(h.type)) h.size = 0;
    remaining_ = h.size;
    // Content is padded to a whole block; for example, size 1000 leaves 24 padding bytes.
    padding_ = (kBlock - h.size % kBlock) % kBlock;
    return std::optional<TarHeader>(std::move(h));
  }
}

// Returns an empty view once the entry's content is used up, so callers loop until empty. The
// source ending early is corruption.
Result<std::string_view> TarReader::Read(size_t max) {
  if (remaining_ == 0) return std::string_view();
  auto chunk = src_.Next(static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(max))));
  if (!chunk) return Fail(chunk.error());
  if (chunk->empty()) return Fail(Corrupt("unexpected end of archive"));
  remaining_ -= static_cast<int64_t>(chunk->size());
  return *chunk;
}

}  // namespace vn::restore
