/*
 * Implements RawJson and the text helpers on top of the json_internal Scanner. Parse and ValidJson
 * run a scanner with no output buffer, so they only validate. Compact and CompactJson run it with
 * a buffer that collects the text without white space. Members and Elements walk one level of an
 * object or array and cut out each value's exact text with a fresh scanner per value. Decode hands
 * the text to ParseJson; no state is shared between calls.
 */
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_scan.h"

namespace vn {

using json_internal::CompactImpl;
using json_internal::IsSpace;
using json_internal::Scanner;
using json_internal::SyntaxError;
using json_internal::Unquote;

// ---- RawJson ----

Result<RawJson> RawJson::Parse(std::string_view text) {
  // A null output pointer means validate only; nothing is copied while scanning.
  Scanner sc(text, nullptr, false);
  if (!sc.Document()) return Fail(sc.error());
  RawJson r;
  // The text is kept exactly as given, surrounding white space included; only Compact strips it.
  r.text_ = std::string(text);
  return r;
}

bool RawJson::IsNull() const {
  size_t b = 0, e = text_.size();
  while (b < e && IsSpace(text_[b])) b++;
  while (e > b && IsSpace(text_[e - 1])) e--;
  // For example "  null\n" trims to "null" and reads true, while " nul" or "null0" read false.
  return std::string_view(text_).substr(b, e - b) == "null";
}

std::string RawJson::Compact() const {
  if (text_.empty()) return "null";
  auto r = CompactImpl(text_, false);
  // Text the scanner rejects compacts to "null" instead of producing an error.
  return r ? std::move(*r) : std::string("null");
}

Result<nlohmann::json> RawJson::Decode() const {
  if (text_.empty()) return nlohmann::json();
  return ParseJson(text_);
}

Result<std::vector<std::pair<std::string, RawJson>>> RawJson::Members() const {
  std::string_view s = text_;
  // This scanner only skips leading white space; the members are found by the loop below.
  Scanner sc(s, nullptr, false);
  sc.SkipSpace();
  size_t p = sc.pos();
  if (p >= s.size() || s[p] != '{') {
    // A valid value of another kind fails as a wrong type, not as a syntax error.
    return Fail(Error::Wrap("json: expected object", {ErrJsonType}));
  }
  std::vector<std::pair<std::string, RawJson>> out;
  // Walk the members with a scanner positioned inside the object.
  size_t pos = p + 1;
  while (true) {
    // Each scanner works on a suffix of the text, so its pos() is relative and must be added to
    // the suffix start to get an offset in text_.
    Scanner inner(s.substr(pos), nullptr, false);
    inner.SkipSpace();
    size_t at = pos + inner.pos();
    if (at < s.size() && s[at] == '}') break;
    if (at < s.size() && s[at] == ',') {
      pos = at + 1;
      continue;
    }
    Scanner key(s.substr(at), nullptr, false);
    // key.pos() is the token length including both quotes, which Unquote needs.
    if (!key.String()) return Fail(SyntaxError(at, "expected object key"));
    std::string name = Unquote(s.substr(at, key.pos()));
    size_t colon = at + key.pos();
    while (colon < s.size() && IsSpace(s[colon])) colon++;
    if (colon >= s.size() || s[colon] != ':') return Fail(SyntaxError(colon, "expected colon"));
    size_t vstart = colon + 1;
    while (vstart < s.size() && IsSpace(s[vstart])) vstart++;
    Scanner val(s.substr(vstart), nullptr, false);
    // Depth starts at 1 because the value sits inside this object, so its own nesting counts
    // against the same limit as a full scan.
    if (!val.Value(1)) return Fail(SyntaxError(vstart, "invalid member value"));
    RawJson r;
    // The stored text is the value token alone, without the white space around it.
    r.text_ = std::string(s.substr(vstart, val.pos()));
    out.emplace_back(std::move(name), std::move(r));
    pos = vstart + val.pos();
  }
  return out;
}

Result<std::vector<RawJson>> RawJson::Elements() const {
  std::string_view s = text_;
  size_t pos = 0;
  while (pos < s.size() && IsSpace(s[pos])) pos++;
  if (pos >= s.size() || s[pos] != '[') return Fail(Error::Wrap("json: expected array", {ErrJsonType}));
  pos++;
  std::vector<RawJson> out;
  while (true) {
    while (pos < s.size() && IsSpace(s[pos])) pos++;
    // An array with no closing bracket reports end of input here.
    if (pos >= s.size()) return Fail(SyntaxError(pos, "unexpected end of input"));
    if (s[pos] == ']') break;
    if (s[pos] == ',') {
      pos++;
      continue;
    }
    Scanner val(s.substr(pos), nullptr, false);
    // The value's scanner error is replaced by one whose offset counts from the start of text_.
    if (!val.Value(1)) return Fail(SyntaxError(pos, "invalid array element"));
    RawJson r;
    r.text_ = std::string(s.substr(pos, val.pos()));
    out.push_back(std::move(r));
    pos += val.pos();
  }
  return out;
}

bool ValidJson(std::string_view text) {
  Scanner sc(text, nullptr, false);
  return sc.Document();
}

Result<std::string> CompactJson(std::string_view text) { return CompactImpl(text, false); }

}  // namespace vn
