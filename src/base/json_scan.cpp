/*
 * Defines the two error sentinels and the non-inline helpers of the scanner header. SyntaxError
 * builds an error with an offset that wraps ErrJsonSyntax. CompactImpl runs a Scanner with an
 * output buffer over a whole document. Unquote decodes a string token that the Scanner has already
 * accepted, so it does no checks of its own.
 */
#include "base/json_scan.h"

namespace vn {

const Error ErrJsonSyntax = Error::New("json: syntax error");
const Error ErrJsonType = Error::New("json: wrong type");

namespace json_internal {

Error SyntaxError(size_t offset, std::string_view reason) {
  // For example, SyntaxError(4, "invalid literal") reads "json: syntax error at offset 4: invalid
  // literal".
  return Error::Wrap(Sprintf("json: syntax error at offset %d: %s", offset, reason), {ErrJsonSyntax});
}

Result<std::string> CompactImpl(std::string_view text, bool html) {
  std::string out;
  out.reserve(text.size());
  // The html flag goes straight to the scanner; the callers shown here pass false.
  Scanner sc(text, &out, html);
  if (!sc.Document()) return Fail(sc.error());
  return out;
}

namespace {

// Expects four hex digits that the Scanner has already validated. Uppercase letters fall to the
// last branch, so "00e9" and "00E9" both give 0xE9.
int Hex4(std::string_view s) {
  int v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (IsDigit(c)) v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else v |= c - 'A' + 10;
  }
  return v;
}

}  // namespace

std::string Unquote(std::string_view tok) {
  std::string out;
  // Strips the quotes. The token must be valid, so a backslash is always followed by at least one
  // byte.
  std::string_view s = tok.substr(1, tok.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t r = static_cast<char32_t>(Hex4(s.substr(i + 2)));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t r2 = static_cast<char32_t>(Hex4(s.substr(i + 2)));
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                i += 6;
                continue;
              }
            }
            // A lone high or low surrogate becomes U+FFFD, and any following escape is read on its
            // own.
            r = kRuneError;
          }
          AppendRune(out, r);
          continue;
        }
        default: out.push_back(e); break;  // " \ /
      }
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      i++;
      continue;
    }
    // Non-ASCII bytes are decoded only to check them. A valid sequence is copied as it is, and
    // each invalid byte becomes U+FFFD.
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace json_internal
}  // namespace vn
