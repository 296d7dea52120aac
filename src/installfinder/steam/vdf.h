// Reader of Steam's text key-value format ("libraryfolders.vdf", "appmanifest_*.acf"): quoted
// strings and braces carry the structure, everything else on a line is ignored.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::steam {

// Longest line, its line end included, that the reader accepts.
inline constexpr size_t kMaxVDFLineBytes = 64 * 1024;
// Deepest nesting of blocks the parser accepts; Steam's own files use a handful of levels.
inline constexpr int kMaxVDFDepth = 256;

// A line longer than kMaxVDFLineBytes.
extern const Error ErrVDFLineTooLong;

enum class VdfTokenType { kString, kOpen, kClose, kEnd };

struct VdfToken {
  VdfTokenType typ = VdfTokenType::kEnd;
  std::string val;  // unescaped content of a string token
  int line = 0;     // 1-based line where the token starts; 0 for the end token
};

struct VDFBlock;

// A member's value: a text, or a nested block when `block` is set.
struct VDFValue {
  std::string text;
  std::unique_ptr<VDFBlock> block;
};

struct VDFBlock {
  std::map<std::string, VDFValue> members;  // keys compared exactly; the last duplicate wins
};

Result<std::vector<VdfToken>> tokenizeVDF(std::istream& in);

// The top-level block of the stream.
Result<VDFBlock> parseVDF(std::istream& in);

// Every non-empty "path" member at any depth, sorted in byte order.
Result<std::vector<std::string>> parseLibraryFoldersVDF(std::istream& in);

struct AppManifest {
  int64_t app_id = 0;
  std::string install_dir;  // may be empty
};

// The first usable "appid" and "installdir" members at any depth.
Result<AppManifest> parseAppManifestACF(std::istream& in);

}  // namespace vn::steam
