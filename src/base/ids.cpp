/*
 * Produces random identifiers from kernel randomness: ULIDs, which put the millisecond time ahead
 * of random bits, and version 4 UUIDs.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vn {

void FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may return fewer bytes than asked, so the loop moves past what it got and asks for
  // the rest; an EINTR interruption is retried.
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string NewULID() { return NewULID(std::chrono::system_clock::now()); }

std::string NewULID(std::chrono::system_clock::time_point at) {
  static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Times before the epoch clamp to zero below, and only the low 48 bits of the count are kept.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  unsigned char rnd[10];
  FillRandom(rnd, sizeof rnd);
  // 48 bits of time, then 80 random bits; 26 characters of 5 bits hold them with 2 bits to spare.
  unsigned __int128 v = static_cast<uint64_t>(ms < 0 ? 0 : ms) & ((uint64_t{1} << 48) - 1);
  for (unsigned char b : rnd) v = (v << 8) | b;
  std::string out(26, '0');
  // Fills from the last character, 5 bits at a time; 26 characters span 130 bits, so the first
  // holds only the top 3 of the 128 and is '0' to '7'.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  FillRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, two hex digits per byte.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace vn
