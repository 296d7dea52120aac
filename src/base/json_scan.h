// Internal to base's JSON files: the token scanner behind validation, compaction and raw members.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace vn::json_internal {

inline constexpr char kHex[] = "0123456789abcdef";
// Nesting deeper than this is refused: no real document comes near it, and the scanner recurses
// once per level, which must fit the stack in every build (sanitizer builds use far bigger frames).
inline constexpr int kMaxDepth = 512;

// Only the four JSON white-space bytes count; \f and \v are not white space here.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error SyntaxError(size_t offset, std::string_view reason);

// Validates JSON text token by token and, when `out` is given, appends it without white space.
// Numbers and string escapes are copied as spelled. With `html`, < > & and U+2028/U+2029 inside
// strings become \u escapes, as the writer does for its own strings.
class Scanner {
 public:
  // The scanner neither copies nor owns its input or output: the text and `out` must outlive it.
  // pos_ starts at 0 of `s`.
  Scanner(std::string_view s, std::string* out, bool html) : s_(s), out_(out), html_(html) {}

  // Exactly one value with optional white space around it.
  bool Document() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    // For example, "1 2" fails here with the offset of the "2".
    if (pos_ != s_.size()) return Fail("unexpected data after the value");
    return true;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }

  bool Value(int depth) {
    // Value does not skip white space, so callers skip it first. `depth` is the nesting of the
    // enclosing container, and Object and Array add one and check the limit, so Value(0) accepts
    // 512 nested levels.
    if (pos_ >= s_.size()) return Fail("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Fail("invalid character looking for beginning of value");
    }
  }

  bool String() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected string");
    Emit('"');
    pos_++;
    while (true) {
      if (pos_ >= s_.size()) return Fail("unexpected end of input in string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        Emit('"');
        pos_++;
        return true;
      }
      if (c < 0x20) return Fail("control character in string");
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("unexpected end of input in string");
        char e = s_[pos_ + 1];
        size_t len = 2;
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) return Fail("unexpected end of input in string");
          for (size_t i = pos_ + 2; i < pos_ + 6; i++) {
            if (!IsHex(s_[i])) return Fail("invalid escape in string");
          }
          len = 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Fail("invalid escape in string");
        }
        if (out_) out_->append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      if (html_ && (c == '<' || c == '>' || c == '&')) {
        if (out_) {
          out_->append("\\u00");
          out_->push_back(kHex[c >> 4]);
          out_->push_back(kHex[c & 0xF]);
        }
        pos_++;
        continue;
      }
      if (html_ && c == 0xE2 && pos_ + 2 < s_.size() && static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(s_[pos_ + 2]) & ~1u) == 0xA8) {
        if (out_) {
          out_->append("\\u202");
          out_->push_back(kHex[static_cast<unsigned char>(s_[pos_ + 2]) & 0xF]);
        }
        pos_ += 3;
        continue;
      }
      Emit(static_cast<char>(c));
      pos_++;
    }
  }

  size_t pos() const { return pos_; }
  const Error& error() const { return err_; }

 private:
  bool Object(int depth) {
    // The limit is checked before anything is emitted or consumed, so the error offset is that of
    // the opening brace.
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    Emit('{');
    pos_++;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      Emit('}');
      pos_++;
      return true;
    }
    while (true) {
      // After a comma a key is required, so a trailing comma as in {"a":1,} fails here.
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[pos_] != '"') return Fail("invalid character looking for beginning of object key string");
      if (!String()) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[pos_] != ':') return Fail("invalid character after object key");
      Emit(':');
      pos_++;
      SkipSpace();
      // Values inside the object get this object's depth; only a nested container adds one.
      if (!Value(depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[pos_] == ',') {
        Emit(',');
        pos_++;
        continue;
      }
      if (s_[pos_] == '}') {
        Emit('}');
        pos_++;
        return true;
      }
      return Fail("invalid character after object key:value pair");
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    Emit('[');
    pos_++;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      Emit(']');
      pos_++;
      return true;
    }
    while (true) {
      SkipSpace();
      // A trailing comma as in [1,] fails inside Value, which finds no value to start.
      if (!Value(depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[pos_] == ',') {
        Emit(',');
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        Emit(']');
        pos_++;
        return true;
      }
      return Fail("invalid character after array element");
    }
  }

  bool Number() {
    size_t start = pos_;
    // Value has already seen '-' or a digit at pos_, so this read is in range.
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid number");
    // A leading zero ends the integer part, so "01" scans only "0". The "1" then fails in the
    // caller, for example as data after the value.
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid number");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid number");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    // Only the grammar is checked: the digits are copied as spelled, and their size is never
    // limited.
    if (out_) out_->append(s_.substr(start, pos_ - start));
    return true;
  }

  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal and fails. With
    // "truex", "true" is accepted and the 'x' fails in the caller.
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    if (out_) out_->append(word);
    pos_ += word.size();
    return true;
  }

  void Emit(char c) {
    if (out_) out_->push_back(c);
  }

  bool Fail(std::string_view reason) {
    // Only the first failure is kept. Its offset is pos_ relative to this scanner's own text, so
    // scanners over a suffix report suffix offsets.
    if (err_.ok()) err_ = SyntaxError(pos_, reason);
    return false;
  }

  std::string_view s_;
  std::string* out_;
  bool html_;
  // The next unread byte; after a successful Value it equals the number of bytes consumed.
  size_t pos_ = 0;
  Error err_;
};

Result<std::string> CompactImpl(std::string_view text, bool html);

// The text of a valid JSON string token (quotes included). Lone surrogates and invalid UTF-8 read
// as U+FFFD.
std::string Unquote(std::string_view tok);

}  // namespace vn::json_internal
