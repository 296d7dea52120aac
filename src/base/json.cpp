/*
 * Validates, compacts, writes and reads JSON text. A private token scanner checks syntax and can
 * re-emit the text without white space; RawJson keeps validated text and splits objects and arrays
 * into raw members by running fresh scanners over sub-ranges. JsonWriter appends tokens, uses one
 * flag to decide whether the next token needs a comma, and keeps only its first error, which
 * Finish returns. Reading goes through nlohmann::json: ParseJson limits nesting and replaces
 * invalid UTF-8 first, and the Read helpers look members up and convert them, wrapping failures in
 * ErrJsonType or ErrJsonSyntax.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vn {

// Errors built below wrap one of these two, so callers can test for the kind while the text
// carries the details.
const Error ErrJsonSyntax = Error::New("json: syntax error");
const Error ErrJsonType = Error::New("json: wrong type");

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Nesting deeper than this is refused: no real document comes near it, and the scanner recurses
// once per level, which must fit the stack in every build (sanitizer builds use far bigger frames).
constexpr int kMaxDepth = 512;

// Only the four white-space characters JSON allows; anything else between tokens is a syntax
// error.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offset is a byte index into the text being checked; RawJson's splitters pass offsets into
// their whole text.
Error SyntaxError(size_t offset, std::string_view reason) {
  return Error::Wrap(Sprintf("json: syntax error at offset %d: %s", offset, reason), {ErrJsonSyntax});
}

// Validates JSON text token by token and, when `out` is given, appends it without white space.
// Numbers and string escapes are copied as spelled. With `html`, < > & and U+2028/U+2029 inside
// strings become \u escapes, as the writer does for its own strings.
class Scanner {
 public:
  // With out null the scanner only validates; every write below checks out_ first.
  Scanner(std::string_view s, std::string* out, bool html) : s_(s), out_(out), html_(html) {}

  // Exactly one value with optional white space around it.
  bool Document() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    // Anything but white space after the first value fails, so "1 2" is refused.
    if (pos_ != s_.size()) return Fail("unexpected data after the value");
    return true;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }

  // depth counts the enclosing containers: Object and Array receive depth + 1 and refuse it above
  // kMaxDepth, so in "[[1]]" the outer array is at depth 1 and the inner at 2.
  bool Value(int depth) {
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

  // Copies the token as spelled, quotes included; escapes are checked but not decoded, and bytes
  // at or above 0x80 pass through without UTF-8 checks.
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
      // Raw bytes below 0x20 must be escaped inside a JSON string.
      if (c < 0x20) return Fail("control character in string");
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("unexpected end of input in string");
        char e = s_[pos_ + 1];
        size_t len = 2;
        if (e == 'u') {
          // pos_ + 6 covers the backslash, the 'u' and four hex digits.
          if (pos_ + 6 > s_.size()) return Fail("unexpected end of input in string");
          for (size_t i = pos_ + 2; i < pos_ + 6; i++) {
            if (!IsHex(s_[i])) return Fail("invalid escape in string");
          }
          len = 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Fail("invalid escape in string");
        }
        // Escapes are copied verbatim, so "\/" stays "\/" in the compact output.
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

  // Callers that scan a sub-range read this afterwards to learn how long the token was.
  size_t pos() const { return pos_; }
  const Error& error() const { return err_; }

 private:
  bool Object(int depth) {
    // The depth check comes before anything is consumed, so the error offset points at the opening
    // bracket.
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    Emit('{');
    pos_++;
    SkipSpace();
    // The empty object is handled apart because the loop below demands a key first; after a comma
    // it demands a key again, so "{"a":1,}" fails.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      Emit('}');
      pos_++;
      return true;
    }
    while (true) {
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

  // Same shape as Object: "[1,]" fails because Value meets ']' where an element must start.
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

  // Called only when the current byte is '-' or a digit. Accepts JSON's grammar: optional minus, a
  // lone 0 or digits not starting with 0, optional fraction, optional exponent. For "012" only "0"
  // is taken; the caller then fails on '1'.
  bool Number() {
    size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid number");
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
      // An exponent needs at least one digit, so "1e" and "1e+" fail.
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid number");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (out_) out_->append(s_.substr(start, pos_ - start));
    return true;
  }

  // substr clamps at the end of the text, so a cut-off "tru" compares unequal and fails; for
  // "trueX" the literal passes and the caller fails on 'X'.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    if (out_) out_->append(word);
    pos_ += word.size();
    return true;
  }

  void Emit(char c) {
    if (out_) out_->push_back(c);
  }

  // Keeps the first failure only, so an outer Fail cannot overwrite the inner reason; returning
  // false lets callers write return Fail(...).
  bool Fail(std::string_view reason) {
    if (err_.ok()) err_ = SyntaxError(pos_, reason);
    return false;
  }

  std::string_view s_;
  std::string* out_;
  bool html_;
  size_t pos_ = 0;
  Error err_;
};

// The input size is only a first guess: dropping white space shrinks the text, while html escapes
// grow it.
Result<std::string> CompactImpl(std::string_view text, bool html) {
  std::string out;
  out.reserve(text.size());
  Scanner sc(text, &out, html);
  if (!sc.Document()) return Fail(sc.error());
  return out;
}

// Callers pass text whose first four bytes the scanner already checked as hex digits, so there is
// no error path.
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

// The text of a valid JSON string token (quotes included). Lone surrogates and invalid UTF-8 read
// as U+FFFD.
std::string Unquote(std::string_view tok) {
  std::string out;
  // Strips the surrounding quotes; the token must come from Scanner::String, so every backslash
  // has a complete escape after it.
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
            // A lone or reversed surrogate half becomes kRuneError rather than being encoded by
            // itself.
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
    // The pair (kRuneError, 1) is treated as one invalid byte and replaced; anything else, a
    // literally encoded kRuneError included, is copied as is.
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

// The names used in type error text; all three nlohmann number kinds read as "number".
std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error TypeError(std::string_view what, std::string_view expected, const nlohmann::json& got) {
  return Error::Wrap(Sprintf("json: %s: expected %s, got %s", what, expected, TypeName(got)), {ErrJsonType});
}

Error RangeError(std::string_view what, std::string_view expected) {
  return Error::Wrap(Sprintf("json: %s: %s out of range", what, expected), {ErrJsonType});
}

std::string FieldName(std::string_view key) { return Sprintf("field %q", key); }

// The member value for a reader: nullptr when missing or null.
Result<const nlohmann::json*> Lookup(const nlohmann::json& obj, std::string_view key) {
  // A null parent reads as an absent member, so a missing nested object yields empty results
  // instead of errors.
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return Fail(TypeError(Sprintf("reading field %q", key), "object", obj));
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Three outcomes: an error, an empty optional when the member is missing or null, or the converted
// value; get receives a label such as field "x" for its error text.
template <typename T, typename Get>
Result<std::optional<T>> ReadWith(const nlohmann::json& obj, std::string_view key, Get get) {
  auto v = Lookup(obj, key);
  if (!v) return Fail(v.error());
  if (*v == nullptr) return std::optional<T>();
  auto r = get(**v, FieldName(key));
  if (!r) return Fail(r.error());
  return std::optional<T>(std::move(*r));
}

template <typename T, typename Get>
Result<std::optional<std::vector<T>>> ReadListWith(const nlohmann::json& obj, std::string_view key, Get get) {
  auto arr = ReadArray(obj, key);
  if (!arr) return Fail(arr.error());
  if (*arr == nullptr) return std::optional<std::vector<T>>();
  std::vector<T> out;
  out.reserve((*arr)->size());
  size_t i = 0;
  for (const auto& e : **arr) {
    // The first bad element fails the whole list; for ["a",1] read as strings the error names
    // element 1.
    auto r = get(e, Sprintf("element %d of field %q", i, key));
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
    i++;
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

// ---- RawJson ----

Result<RawJson> RawJson::Parse(std::string_view text) {
  // Validates only; the text is stored verbatim, white space included.
  Scanner sc(text, nullptr, false);
  if (!sc.Document()) return Fail(sc.error());
  RawJson r;
  r.text_ = std::string(text);
  return r;
}

bool RawJson::IsNull() const {
  size_t b = 0, e = text_.size();
  while (b < e && IsSpace(text_[b])) b++;
  while (e > b && IsSpace(text_[e - 1])) e--;
  return std::string_view(text_).substr(b, e - b) == "null";
}

std::string RawJson::Compact() const {
  // An empty text, as in a RawJson that was never parsed, stands for null, and so does a text that
  // does not scan.
  if (text_.empty()) return "null";
  auto r = CompactImpl(text_, false);
  return r ? std::move(*r) : std::string("null");
}

Result<nlohmann::json> RawJson::Decode() const {
  if (text_.empty()) return nlohmann::json();
  return ParseJson(text_);
}

// Each pass skips white space, stops at '}', steps over a ',' and otherwise reads a key, a colon
// and a value with fresh scanners on the rest of the text, turning their relative pos() into
// offsets in text_.
Result<std::vector<std::pair<std::string, RawJson>>> RawJson::Members() const {
  std::string_view s = text_;
  Scanner sc(s, nullptr, false);
  sc.SkipSpace();
  size_t p = sc.pos();
  if (p >= s.size() || s[p] != '{') {
    return Fail(Error::Wrap("json: expected object", {ErrJsonType}));
  }
  std::vector<std::pair<std::string, RawJson>> out;
  // Walk the members with a scanner positioned inside the object.
  size_t pos = p + 1;
  while (true) {
    Scanner inner(s.substr(pos), nullptr, false);
    inner.SkipSpace();
    size_t at = pos + inner.pos();
    if (at < s.size() && s[at] == '}') break;
    if (at < s.size() && s[at] == ',') {
      pos = at + 1;
      continue;
    }
    Scanner key(s.substr(at), nullptr, false);
    if (!key.String()) return Fail(SyntaxError(at, "expected object key"));
    // key.pos() is the length of the key token; Unquote decodes its escapes.
    std::string name = Unquote(s.substr(at, key.pos()));
    size_t colon = at + key.pos();
    while (colon < s.size() && IsSpace(s[colon])) colon++;
    if (colon >= s.size() || s[colon] != ':') return Fail(SyntaxError(colon, "expected colon"));
    size_t vstart = colon + 1;
    while (vstart < s.size() && IsSpace(s[vstart])) vstart++;
    Scanner val(s.substr(vstart), nullptr, false);
    // Starting at depth 1 counts the enclosing object, so nested values meet the same kMaxDepth
    // limit as in a full scan.
    if (!val.Value(1)) return Fail(SyntaxError(vstart, "invalid member value"));
    RawJson r;
    // The member keeps its own inner white space; only the gaps around it are dropped.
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
    // Text ending before the closing ']' is an error rather than an endless loop.
    if (pos >= s.size()) return Fail(SyntaxError(pos, "unexpected end of input"));
    if (s[pos] == ']') break;
    if (s[pos] == ',') {
      pos++;
      continue;
    }
    Scanner val(s.substr(pos), nullptr, false);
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

// ---- writing ----

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, start = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

bool AppendJsonDouble(std::string& out, double f) {
  // NaN and infinities have no JSON form; false is returned and nothing is written.
  if (!std::isfinite(f)) return false;
  // The shortest digits that read back exactly, from the scientific form "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  int exp = std::stoi(std::string(t.substr(e + 1)));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  double a = std::fabs(f);
  // Magnitudes below 1e-6 or at least 1e21 use exponent form; zero always takes the plain path.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with at least one exponent digit: "1e-7", "1e+21", "1.5e+300".
    if (neg) out.push_back('-');
    out.append(mant);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // to_chars pads the exponent to two digits; to_string drops the pad, so 1e-7, written by
    // to_chars as "1e-07", comes out as "1e-7".
    out.append(std::to_string(exp < 0 ? -exp : exp));
    return true;
  }
  // Plain decimal: the shortest digits, padded with zeros (never the exact binary expansion).
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // Worked: 1234.5 is "1.2345e+03", digits "12345", point 4, giving "1234.5"; 0.1 has point 0 and
  // gives "0.1"; 100 has digits "1", point 3 and gives "100".
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (neg) out.push_back('-');
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return true;
}

void JsonWriter::Sep() {
  // need_comma_ is true only after a complete value; Begin and Key reset it, so BeginObject,
  // Key("a"), Int(1), Key("b") writes {"a":1,"b": with one comma.
  if (need_comma_) out_.push_back(',');
}

void JsonWriter::SetError(Error err) {
  // The first error wins; later ones are dropped, and writing continues.
  if (err_.ok()) err_ = std::move(err);
}

JsonWriter& JsonWriter::BeginObject() {
  Sep();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

// Begin and End calls are not checked for pairing, and a Key must precede each object value; the
// writer tracks only commas.
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Sep();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Sep();
  AppendJsonString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Sep();
  AppendJsonString(out_, s);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Sep();
  out_.append(std::to_string(v));
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Sep();
  out_.append(std::to_string(v));
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Sep();
  if (!AppendJsonDouble(out_, v)) {
    // The value is written as null so the output stays valid JSON, while the recorded error makes
    // Finish fail.
    SetError(Error::New(Sprintf("json: unsupported value: %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    out_.append("null");
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Sep();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Sep();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(const RawJson& raw) {
  if (raw.empty()) return Null();
  return Raw(std::string_view(raw.text()));
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Sep();
  // Re-scanning with html on gives raw text the same escaping as strings the writer makes itself;
  // invalid raw text becomes null and a recorded error.
  auto c = CompactImpl(json, true);
  if (c) {
    out_.append(*c);
  } else {
    SetError(Errorf("json: raw value: %w", c.error()));
    out_.append("null");
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::StringArray(const std::vector<std::string>& list) {
  return Array(list, [](JsonWriter& w, const std::string& s) { w.String(s); });
}

JsonWriter& JsonWriter::NullableStringArray(const std::optional<std::vector<std::string>>& list) {
  // A missing list is written as null, unlike an empty one, which gives [].
  if (!list) return Null();
  return StringArray(*list);
}

Result<std::string> JsonWriter::Finish() {
  // Any error recorded along the way is returned instead of the text.
  if (!err_.ok()) return Fail(err_);
  // The buffer is moved out, so Finish is meant to be called once, after the last token.
  return std::move(out_);
}

// ---- reading ----

namespace {

// Where the nesting first goes deeper than kMaxDepth, if it does. Only brackets outside strings
// count; a malformed text may be misjudged, but then the parser refuses it anyway.
std::optional<size_t> TooDeepAt(std::string_view s) {
  // Brackets are counted without parsing; depth may go negative on malformed text, which the
  // parser refuses anyway.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping the escaped byte keeps \" from ending the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  // The tree itself would hold any depth, but code that walks it recursively would not.
  if (auto at = TooDeepAt(text)) return Fail(SyntaxError(*at, "exceeded max depth"));
  // Invalid UTF-8 in strings reads as U+FFFD (outside strings it is a syntax error either way).
  std::string fixed;
  // The copy is made only when the text is not valid UTF-8; valid input is parsed in place.
  if (!ValidUTF8(text)) {
    fixed.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
      auto [r, n] = DecodeRune(text.substr(i));
      if (r == kRuneError && n == 1) {
        AppendRune(fixed, kRuneError);
      } else {
        fixed.append(text.substr(i, n));
      }
      i += n;
    }
    text = fixed;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the input near the fault ("last read: ..."); keep only the
    // reason so that no document content reaches an error text or a log.
    std::string_view what = e.what();
    std::string_view reason = "invalid input";
    if (auto p = what.find("parse error"); p != std::string_view::npos) {
      if (auto c = what.find(": ", p); c != std::string_view::npos) {
        reason = what.substr(c + 2);
        // For a message such as "... parse error at ...: syntax error while parsing value - X;
        // last read: ..." the kept reason is "while parsing value - X".
        if (auto l = reason.find("; last read"); l != std::string_view::npos) reason = reason.substr(0, l);
        if (reason.starts_with("syntax error ")) reason.remove_prefix(13);
      }
    }
    // The code treats e.byte as counting from 1, with 0 mapped to offset 0, so the offset is
    // 0-based like the scanner's.
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return Fail(SyntaxError(offset, reason));
  } catch (const nlohmann::json::exception&) {
    return Fail(Error::Wrap("json: invalid input", {ErrJsonSyntax}));
  }
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins; only then does the scan take the first member in the object's iteration
  // order for which EqualFoldASCII holds.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<int64_t> JsonInt(const nlohmann::json& v, std::string_view what) {
  // Non-negative integers may be held as unsigned, so those above INT64_MAX, such as
  // 9223372036854775808, are range errors; floats such as 1.0 are type errors.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(RangeError(what, "integer"));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return Fail(TypeError(what, "integer", v));
}

Result<uint64_t> JsonUint(const nlohmann::json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // A negative integer is a range error, not a type error.
    if (i < 0) return Fail(RangeError(what, "unsigned integer"));
    return static_cast<uint64_t>(i);
  }
  return Fail(TypeError(what, "unsigned integer", v));
}

Result<double> JsonDouble(const nlohmann::json& v, std::string_view what) {
  if (!v.is_number()) return Fail(TypeError(what, "number", v));
  double d = v.get<double>();
  // Rejects a number that is not finite once read as a double.
  if (!std::isfinite(d)) return Fail(RangeError(what, "number"));
  return d;
}

Result<bool> JsonBool(const nlohmann::json& v, std::string_view what) {
  if (!v.is_boolean()) return Fail(TypeError(what, "bool", v));
  return v.get<bool>();
}

Result<std::string> JsonString(const nlohmann::json& v, std::string_view what) {
  if (!v.is_string()) return Fail(TypeError(what, "string", v));
  return v.get<std::string>();
}

Result<Time> JsonTime(const nlohmann::json& v, std::string_view what) {
  if (!v.is_string()) return Fail(TypeError(what, "time text", v));
  auto t = ParseTime(v.get_ref<const std::string&>());
  // The time parser's error is wrapped with %w and prefixed with the label naming the field.
  if (!t) return Fail(Errorf("json: %s: %w", what, t.error()));
  return *t;
}

Result<std::optional<int64_t>> ReadInt(const nlohmann::json& obj, std::string_view key) {
  // Each Read helper returns an empty optional for a missing or null member and an error for a
  // member of the wrong type.
  return ReadWith<int64_t>(obj, key, JsonInt);
}
Result<std::optional<uint64_t>> ReadUint(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<uint64_t>(obj, key, JsonUint);
}
Result<std::optional<double>> ReadDouble(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<double>(obj, key, JsonDouble);
}
Result<std::optional<bool>> ReadBool(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<bool>(obj, key, JsonBool);
}
Result<std::optional<std::string>> ReadString(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<std::string>(obj, key, JsonString);
}
Result<std::optional<Time>> ReadTime(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<Time>(obj, key, JsonTime);
}

// Returns a pointer into obj, valid while obj lives; nullptr means missing or null.
Result<const nlohmann::json*> ReadArray(const nlohmann::json& obj, std::string_view key) {
  auto v = Lookup(obj, key);
  if (!v || *v == nullptr) return v;
  if (!(*v)->is_array()) return Fail(TypeError(FieldName(key), "array", **v));
  return v;
}

Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view key) {
  auto v = Lookup(obj, key);
  if (!v || *v == nullptr) return v;
  if (!(*v)->is_object()) return Fail(TypeError(FieldName(key), "object", **v));
  return v;
}

Result<std::optional<std::vector<std::string>>> ReadStringList(const nlohmann::json& obj, std::string_view key) {
  return ReadListWith<std::string>(obj, key, JsonString);
}

Result<std::optional<std::vector<int64_t>>> ReadIntList(const nlohmann::json& obj, std::string_view key) {
  return ReadListWith<int64_t>(obj, key, JsonInt);
}

Error ExpectObject(const nlohmann::json& v, std::string_view what) {
  // Null passes, matching how Lookup treats a null parent as absent.
  if (v.is_null() || v.is_object()) return Error();
  return TypeError(what, "object", v);
}

}  // namespace vn
