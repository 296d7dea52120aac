#include "installfinder/steam/vdf.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/text.h"

namespace vn::steam {

const Error ErrVDFLineTooLong = Error::New("vdf: line too long");

namespace {

// Index of the quote that closes a string whose content starts at `from`, or npos. A backslash
// skips the byte after it, so \" does not close the string.
size_t findUnescapedQuote(std::string_view line, size_t from) {
  for (size_t i = from; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      continue;
    }
    if (line[i] == '"') return i;
  }
  return std::string_view::npos;
}

// A backslash followed by a byte yields that byte alone; there are no control-character escapes.
std::string unescapeVDFString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

Error tokenizeLine(std::string_view line, int line_no, std::vector<VdfToken>& out) {
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      size_t end = findUnescapedQuote(line, i + 1);
      if (end == std::string_view::npos) return Errorf("vdf: unclosed quoted string at line %d", line_no);
      out.push_back({VdfTokenType::kString, unescapeVDFString(line.substr(i + 1, end - i - 1)), line_no});
      i = end;
    } else if (c == '{') {
      out.push_back({VdfTokenType::kOpen, "", line_no});
    } else if (c == '}') {
      out.push_back({VdfTokenType::kClose, "", line_no});
    }
  }
  return kOk;
}

struct VdfParser {
  std::vector<VdfToken> tokens;
  size_t pos = 0;

  const VdfToken& peek() const {
    static const VdfToken kEndToken{};
    return pos < tokens.size() ? tokens[pos] : kEndToken;
  }
  void advance() {
    if (pos < tokens.size()) ++pos;
  }

  // `depth` counts the blocks that enclose this one; the bound keeps hostile input such as a
  // line of thousands of "{" from exhausting the stack.
  Result<VDFBlock> parseBlock(int depth) {
    VDFBlock block;
    for (;;) {
      const VdfToken& t = peek();
      if (t.typ == VdfTokenType::kClose || t.typ == VdfTokenType::kEnd) return block;
      if (t.typ == VdfTokenType::kOpen) return Fail(Errorf("vdf: unexpected token type at line %d", t.line));
      std::string key = t.val;
      advance();
      const VdfToken& next = peek();
      VDFValue value;
      if (next.typ == VdfTokenType::kOpen) {
        if (depth + 1 >= kMaxVDFDepth) {
          return Fail(Errorf("vdf: blocks nested deeper than %d at line %d", kMaxVDFDepth, next.line));
        }
        advance();
        auto nested = parseBlock(depth + 1);
        if (!nested) return Fail(nested.error());
        const VdfToken& close = peek();
        int close_line = close.line;
        bool closed = close.typ == VdfTokenType::kClose;
        advance();
        if (!closed) return Fail(Errorf("vdf: expected '}' after block at line %d", close_line));
        value.block = std::make_unique<VDFBlock>(std::move(*nested));
      } else if (next.typ == VdfTokenType::kString) {
        value.text = next.val;
        advance();
      } else {
        return Fail(Errorf("vdf: unexpected token after key %q at line %d", key, next.line));
      }
      block.members.insert_or_assign(std::move(key), std::move(value));
    }
  }
};

void extractPathValues(const VDFBlock& block, std::vector<std::string>& out) {
  for (const auto& [key, value] : block.members) {
    if (value.block) {
      extractPathValues(*value.block, out);
    } else if (key == "path" && !value.text.empty()) {
      out.push_back(value.text);
    }
  }
}

void walkManifest(const VDFBlock& block, AppManifest& m) {
  for (const auto& [key, value] : block.members) {
    if (value.block) {
      walkManifest(*value.block, m);
    } else if (key == "appid" && m.app_id == 0) {
      // Like a signed 64-bit parse whose error is ignored: junk reads as 0 (so a later "appid"
      // may still be taken) and an out-of-range number as the nearest limit.
      m.app_id = ParseIntClamp(value.text).value_or(0);
    } else if (key == "installdir" && m.install_dir.empty()) {
      m.install_dir = value.text;
    }
  }
}

}  // namespace

Result<std::vector<VdfToken>> tokenizeVDF(std::istream& in) {
  std::vector<VdfToken> tokens;
  std::string line;
  int line_no = 0;
  char buf[8192];
  for (;;) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      char c = buf[i];
      // The line end counts against the limit too.
      if (line.size() + 1 > kMaxVDFLineBytes) return Fail(Errorf("%w at line %d", ErrVDFLineTooLong, line_no + 1));
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      ++line_no;
      std::string_view view(line);
      if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
      if (Error err = tokenizeLine(view, line_no, tokens)) return Fail(err);
      line.clear();
    }
    if (in.bad()) return Fail(Error::New("vdf: read error"));
    if (in.eof() || n == 0) break;
  }
  if (!line.empty()) {
    ++line_no;
    if (Error err = tokenizeLine(line, line_no, tokens)) return Fail(err);
  }
  return tokens;
}

Result<VDFBlock> parseVDF(std::istream& in) {
  auto tokens = tokenizeVDF(in);
  if (!tokens) return Fail(tokens.error());
  VdfParser p{std::move(*tokens), 0};
  return p.parseBlock(0);
}

Result<std::vector<std::string>> parseLibraryFoldersVDF(std::istream& in) {
  auto doc = parseVDF(in);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> paths;
  extractPathValues(*doc, paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<AppManifest> parseAppManifestACF(std::istream& in) {
  auto doc = parseVDF(in);
  if (!doc) return Fail(doc.error());
  AppManifest m;
  walkManifest(*doc, m);
  if (m.app_id == 0) return Fail(Error::New("acf: appid not found"));
  return m;
}

}  // namespace vn::steam
