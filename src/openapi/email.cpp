// A single RFC 5322 mail address: a bare addr-spec or a display name with an angle-addr.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "openapi/model.h"

namespace vn::openapi {

// ParseEmail returns this for every rejected input, whatever the cause.
const Error ErrValidationEmail = Error::New("email: failed to pass regex validation");

namespace {

// Any code point at or above 0x80 counts as visible, so non-ASCII letters are accepted.
bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }

// The dot rule comes first, so "." is atext only when dot is true.
bool IsAtext(char32_t r, bool dot) {
  if (r == '.') return dot;
  if (!IsVchar(r)) return false;
  return std::u32string_view(U"()<>[]:;@\\,\"").find(r) == std::u32string_view::npos;
}

// A cursor over the remaining text; each method consumes what it accepts, but only AddrSpec
// rewinds on failure.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool empty() const { return s_.empty(); }
  // Callers check empty() first, because the text must be non-empty here.
  char peek() const { return s_.front(); }
  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void SkipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }
  // Skips blanks and (nested) comments; false on an unclosed comment.
  bool SkipCFWS() {
    // A backslash skips the next character, so "(a \) b)" is one comment; "(a (b) c)" nests to
    // depth 2 and ends at the last ")".
    SkipSpace();
    while (consume('(')) {
      int depth = 1;
      while (depth > 0) {
        if (s_.empty()) return false;
        char c = s_.front();
        s_.remove_prefix(1);
        if (c == '\\' && !s_.empty()) {
          s_.remove_prefix(1);
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      }
      SkipSpace();
    }
    return true;
  }

  bool Atom(bool dot, bool permissive, std::string& out) {
    size_t i = 0;
    while (i < s_.size()) {
      auto [r, size] = DecodeRune(s_.substr(i));
      // A byte that is not valid UTF-8 fails the atom.
      if (r == kRuneError && size == 1) return false;
      if (!IsAtext(r, dot)) break;
      i += size;
    }
    if (i == 0) return false;
    std::string_view atom = s_.substr(0, i);
    // Strict mode rejects leading, trailing or doubled dots, so "a..b" fails as a local part;
    // permissive mode, which Phrase uses for display-name words, accepts "J.".
    if (!permissive && (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)) {
      return false;
    }
    out = std::string(atom);
    s_.remove_prefix(i);
    return true;
  }

  bool QuotedString(std::string& out) {
    if (!consume('"')) return false;
    out.clear();
    bool escaped = false;
    while (!s_.empty()) {
      auto [r, size] = DecodeRune(s_);
      if (r == kRuneError && size == 1) return false;
      std::string_view raw = s_.substr(0, size);
      s_.remove_prefix(size);
      // out gets the text without escapes, so the quoted text a\"b yields a"b; a string with no
      // closing quote fails.
      if (escaped) {
        if (!IsVchar(r) && r != ' ' && r != '\t') return false;
        out += raw;
        escaped = false;
      } else if (r == '\\') {
        escaped = true;
      } else if (r == '"') {
        return true;
      } else if (IsVchar(r) || r == ' ' || r == '\t') {
        out += raw;
      } else {
        return false;
      }
    }
    return false;
  }

  bool DomainLiteral(std::string& out) {
    if (!consume('[')) return false;
    std::string d = "[";
    while (!s_.empty() && s_.front() != ']') {
      char c = s_.front();
      // A byte up to 0x20, a nested "[" or a backslash fails, so the literal holds no spaces; out
      // keeps the brackets.
      if (c == '[' || c == '\\' || static_cast<unsigned char>(c) < 0x21) return false;
      d += c;
      s_.remove_prefix(1);
    }
    if (!consume(']')) return false;
    out = d + "]";
    return true;
  }

  // addr-spec = local-part "@" domain; restores the position when it fails.
  bool AddrSpec(std::string& out) {
    std::string_view saved = s_;
    std::string local, domain;
    SkipSpace();
    bool ok = !empty();
    if (ok) ok = peek() == '"' ? (QuotedString(local) && !local.empty()) : Atom(true, false, local);
    ok = ok && consume('@');
    if (ok) {
      SkipSpace();
      ok = !empty() && (peek() == '[' ? DomainLiteral(domain) : Atom(true, false, domain));
    }
    if (!ok) {
      s_ = saved;
      return false;
    }
    out = local + "@" + domain;
    return true;
  }

  // Stops at the first token that is not a word, such as "<", and leaves it for the caller.
  bool Phrase() {
    int words = 0;
    while (true) {
      SkipCFWS();
      if (empty()) break;
      std::string word;
      bool ok = peek() == '"' ? QuotedString(word) : Atom(true, true, word);
      if (!ok) break;
      ++words;
    }
    return words > 0;
  }

 private:
  std::string_view s_;
};

}  // namespace

Result<std::string> ParseEmail(std::string_view text) {
  Parser p(text);
  p.SkipSpace();
  if (p.empty()) return Fail(ErrValidationEmail);
  std::string spec;
  if (p.AddrSpec(spec)) {
    // A trailing comment may carry a display name.
    if (!p.SkipCFWS() || !p.empty()) return Fail(ErrValidationEmail);
    return spec;
  }
  if (p.peek() != '<' && !p.Phrase()) return Fail(ErrValidationEmail);
  p.SkipSpace();
  if (!p.consume('<') || !p.AddrSpec(spec) || !p.consume('>')) return Fail(ErrValidationEmail);
  if (!p.SkipCFWS() || !p.empty()) return Fail(ErrValidationEmail);
  return spec;
}

}  // namespace vn::openapi
