// Test-only: builds tar streams and LZ4 frames byte by byte, including ones no honest writer makes.
#pragma once

#include <lz4frame.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vn::restore::testarchive {

struct Entry {
  std::string name;
  char type = '0';
  std::string content;
  enum class LongName { kAuto, kPax, kGnu } long_name = LongName::kAuto;
  std::string linkname;
  std::string prefix;  // the ustar prefix field (the name then holds only the rest)
  std::optional<uint64_t> header_size;  // the header's size field when not the content's size
  std::vector<std::pair<std::string, std::string>> pax;  // extra PAX records
};

inline Entry File(std::string name, std::string content) { return {std::move(name), '0', std::move(content)}; }
inline Entry Dir(std::string name) { return {std::move(name), '5', ""}; }

// A manifest; "total_bytes" is left out (a size the reader cannot know) when negative.
inline std::string Manifest(std::string_view snapshot_id, int64_t total_bytes = -1) {
  std::string total = total_bytes < 0 ? "" : R"("total_bytes":)" + std::to_string(total_bytes) + ",";
  return R"({"version":2,"snapshot_id":")" + std::string(snapshot_id) +
         R"(","archive_format":".tar.lz4","game_id":7,"save_id":"s1","created_at":"2026-01-02T03:04:05Z",)" + total +
         R"("file_count":1,"game_name":"G"})";
}

inline void Octal(char* field, size_t len, uint64_t v) {
  std::string s(len - 1, '0');
  for (size_t i = len - 1; i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, s.data(), len - 1);
  field[len - 1] = '\0';
}

inline std::string Header(std::string_view name, char type, uint64_t size, std::string_view linkname = {},
                          std::string_view prefix = {}) {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  Octal(h.data() + 100, 8, type == '5' ? 0777 : 0666);  // modes the reader must not apply
  Octal(h.data() + 108, 8, 0);
  Octal(h.data() + 116, 8, 0);
  Octal(h.data() + 124, 12, size);
  Octal(h.data() + 136, 12, 946684800);  // a time in 2000 the reader must not apply
  h[156] = type;
  h.replace(157, std::min<size_t>(linkname.size(), 100), linkname.substr(0, 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  h.replace(345, std::min<size_t>(prefix.size(), 155), prefix.substr(0, 155));
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  Octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

inline void Pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

inline std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // " " "=" "\n"
  size_t len = body + std::to_string(body).size();
  if (std::to_string(len).size() != std::to_string(body).size()) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// A tar stream of `entries`, closed by two zero blocks unless `end` is false.
inline std::string Tar(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    bool is_long = e.name.size() > 100;
    std::string records;
    for (const auto& [k, v] : e.pax) records += PaxRecord(k, v);
    if (is_long && e.long_name != Entry::LongName::kGnu) records += PaxRecord("path", e.name);
    if (!records.empty()) {
      out += Header("PaxHeaders/x", 'x', records.size());
      out += records;
      Pad(out);
    }
    if (is_long && e.long_name == Entry::LongName::kGnu) {
      out += Header("././@LongLink", 'L', e.name.size() + 1);
      out += e.name;
      out.push_back('\0');
      Pad(out);
    }
    out += Header(e.name, e.type, e.header_size.value_or(e.content.size()), e.linkname, e.prefix);
    out += e.content;
    Pad(out);
  }
  if (end) out.append(1024, '\0');
  return out;
}

// One LZ4 frame around `data`, with a content checksum.
inline std::string Lz4(std::string_view data) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) throw std::runtime_error(LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace vn::restore::testarchive
