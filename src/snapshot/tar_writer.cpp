/*
 * Writes a tar stream entry by entry onto a ByteSink. WriteHeader first closes the previous entry,
 * checking that it got all its bytes and padding it to 512. It then writes a ustar header,
 * preceded by a PAX 'x' header and its records when the path or the size does not fit ustar
 * fields. Write counts content against remaining_, and Close pads the last entry and ends the
 * stream.
 */
#include "snapshot/tar_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/utf8.h"

namespace vn::snapshot {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;

using Block = std::array<char, kBlock>;

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
}

// The name with everything that is not printable as ASCII left out (a best effort for the header
// field when the real name travels in a PAX record).
std::string ToASCII(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Keeps runes below 0x80 except NUL, so "save/café.sav" becomes "save/caf.sav".
    if (r < 0x80 && r != 0) out += static_cast<char>(r);
    s.remove_prefix(std::max<size_t>(n, 1));
  }
  return out;
}

// A field of width w holds w - 1 octal digits, so x must be below 8^(w-1); a 12-byte size field
// takes values below 2^33 (8 GiB). From width 22 on, every non-negative int64 fits, and this test
// also keeps the shift below 64 bits.
bool FitsOctal(size_t width, int64_t x) { return x >= 0 && (width >= 22 || x < (int64_t{1} << (3 * (width - 1)))); }

// A zero-padded octal number filling all but the last byte of the field, which stays NUL. A value
// that does not fit is written as zero (its real value is in a PAX record).
void PutOctal(char* field, size_t width, int64_t x) {
  if (!FitsOctal(width, x)) x = 0;
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (x & 7));
    x >>= 3;
  }
  field[width - 1] = 0;
}

// Copies `s` into a field, truncated; a truncated name never ends in a slash there.
void PutString(char* field, size_t width, std::string_view s) {
  size_t n = std::min(s.size(), width);
  if (n > 0) std::memcpy(field, s.data(), n);
  // A cut that leaves a slash in the last byte is undone: trailing slashes are trimmed, and a NUL
  // ends the field early.
  if (s.size() > width && field[width - 1] == '/') {
    std::string_view head = s.substr(0, width - 1);
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
    field[head.size()] = 0;
  }
}

// Splits a long ASCII name at a slash into prefix and name fields.
bool SplitUstar(std::string_view name, std::string_view* prefix, std::string_view* rest) {
  size_t length = name.size();
  if (length <= kNameSize || !IsASCII(name)) return false;
  // Only the first 156 bytes (155 of prefix plus the slash) can hold the splitting slash; a short
  // name's own trailing slash is left out of the search.
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    length--;
  }
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  // The slash at i must leave a non-empty name of at most 100 bytes and a prefix of at most 155.
  // For "save/" + 60 'd' + "/" + 54 'f', i is 65, giving a 65-byte prefix and a 54-byte name.
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return false;
  *prefix = name.substr(0, i);
  *rest = name.substr(i + 1);
  return true;
}

// Offsets of the header fields.
constexpr size_t kOffName = 0, kOffMode = 100, kOffUid = 108, kOffGid = 116, kOffSize = 124, kOffMtime = 136,
                 kOffChksum = 148, kOffType = 156, kOffMagic = 257, kOffVersion = 263, kOffDevMajor = 329,
                 kOffDevMinor = 337, kOffPrefix = 345;

void SetChecksumAndMagic(Block& b) {
  std::memcpy(&b[kOffMagic], "ustar\0", 6);
  std::memcpy(&b[kOffVersion], "00", 2);
  // The sum counts the checksum field as eight spaces, and the result is stored as six octal
  // digits, a NUL and a space, so this must run after every other field is set.
  std::memset(&b[kOffChksum], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  PutOctal(&b[kOffChksum], 7, sum);
  b[kOffChksum + 7] = ' ';
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits: for key "path" and a 120-byte value, 127 plus three digits
  // gives 130. When the digits push the total up a digit (98 becomes 100), the record comes out at
  // 101, and that length is used instead.
  size_t size = key.size() + value.size() + 3;
  size += std::to_string(size).size();
  std::string rec = std::to_string(size) + " " + std::string(key) + "=" + std::string(value) + "\n";
  if (rec.size() != size) rec = std::to_string(rec.size()) + " " + std::string(key) + "=" + std::string(value) + "\n";
  return rec;
}

}  // namespace

Error TarWriter::FinishEntry() {
  if (remaining_ > 0) return Errorf("tar: missed writing %d bytes", remaining_);
  if (pad_ > 0) {
    static const Block kZero{};
    if (Error err = out_.Write(std::string_view(kZero.data(), static_cast<size_t>(pad_)))) return err;
    pad_ = 0;
  }
  return {};
}

Error TarWriter::WriteHeader(std::string_view name, int64_t size, uint32_t mode, char type) {
  if (Error err = FinishEntry()) return err;

  std::string_view prefix, short_name = name;
  std::map<std::string, std::string> pax;  // keys in ascending order
  bool too_long = name.size() > kNameSize;
  // SplitUstar never splits a non-ASCII name, so such a name always gets a PAX path record, as
  // does a long name with no usable slash.
  if ((!IsASCII(name) || too_long) && !SplitUstar(name, &prefix, &short_name)) {
    pax["path"] = std::string(name);
    short_name = name;
    prefix = {};
  }
  // Sizes of 8 GiB and more do not fit the field's 11 octal digits.
  if (!FitsOctal(12, size)) pax["size"] = std::to_string(size);
  if (!pax.empty()) {
    // With a PAX header the prefix field stays empty: a long name travels whole in its record.
    if (too_long || !IsASCII(name)) {
      pax["path"] = std::string(name);
      short_name = name;
      prefix = {};
    }
    std::string data;
    for (const auto& [k, v] : pax) data += PaxRecord(k, v);
    // The PAX header's name is the entry's directory, then "PaxHeaders.0/", then its last element,
    // reduced to ASCII and cut to 100 bytes; "save/big" gives "save/PaxHeaders.0/big".
    size_t slash = name.substr(0, name.size() - (name.ends_with("/") ? 1 : 0)).rfind('/');
    std::string dir = slash == std::string_view::npos ? "" : std::string(name.substr(0, slash + 1));
    std::string file = std::string(name.substr(dir.size()));
    while (!file.empty() && file.back() == '/') file.pop_back();
    std::string pax_name = ToASCII(dir + "PaxHeaders.0" + (file.empty() ? "" : "/" + file));
    if (pax_name.size() > kNameSize) pax_name.resize(kNameSize);
    while (!pax_name.empty() && pax_name.back() == '/') pax_name.pop_back();

    Block h{};
    PutString(&h[kOffName], kNameSize, pax_name);
    PutOctal(&h[kOffMode], 8, 0);
    PutOctal(&h[kOffUid], 8, 0);
    PutOctal(&h[kOffGid], 8, 0);
    PutOctal(&h[kOffSize], 12, static_cast<int64_t>(data.size()));
    PutOctal(&h[kOffMtime], 12, 0);
    h[kOffType] = 'x';
    SetChecksumAndMagic(h);
    if (Error err = out_.Write(std::string_view(h.data(), h.size()))) return err;
    data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
    if (Error err = out_.Write(data)) return err;
  }

  Block h{};
  // When the path is in a PAX record, the name field gets its ASCII-only form, which PutString
  // truncates to 100 bytes.
  PutString(&h[kOffName], kNameSize, pax.count("path") ? ToASCII(short_name) : std::string(short_name));
  PutOctal(&h[kOffMode], 8, mode);
  PutOctal(&h[kOffUid], 8, 0);
  PutOctal(&h[kOffGid], 8, 0);
  PutOctal(&h[kOffSize], 12, size);
  PutOctal(&h[kOffMtime], 12, 0);
  h[kOffType] = type;
  PutOctal(&h[kOffDevMajor], 8, 0);
  PutOctal(&h[kOffDevMinor], 8, 0);
  PutString(&h[kOffPrefix], kPrefixSize, prefix);
  SetChecksumAndMagic(h);
  if (Error err = out_.Write(std::string_view(h.data(), h.size()))) return err;
  remaining_ = size;
  // These are the zero bytes up to the next block boundary: size 5 needs 507, and sizes 0 and 512
  // need none.
  pad_ = static_cast<int64_t>((kBlock - static_cast<uint64_t>(size) % kBlock) % kBlock);
  return {};
}

Error TarWriter::Write(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > remaining_) return Error::New("tar: write too long");
  if (Error err = out_.Write(data)) return err;
  remaining_ -= static_cast<int64_t>(data.size());
  return {};
}

Error TarWriter::Close() {
  if (Error err = FinishEntry()) return err;
  static const std::array<char, 2 * kBlock> kEnd{};
  return out_.Write(std::string_view(kEnd.data(), kEnd.size()));
}

}  // namespace vn::snapshot
