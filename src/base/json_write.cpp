/*
 * Produces JSON text. AppendJsonString and AppendJsonDouble fix how strings and floats are
 * spelled, and JsonWriter builds a document through chained calls that append to one buffer. The
 * writer tracks only whether a comma is due before the next value. It does not check that keys and
 * values alternate or that brackets balance, so callers must issue Begin, Key, value and End in a
 * valid order. A non-finite float or an unparsable raw value writes null in place and records the
 * first error, which surfaces in Finish.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/json_scan.h"

namespace vn {

using json_internal::CompactImpl;
using json_internal::kHex;

// ---- writing ----

void AppendJsonString(std::string& out, std::string_view s) {
  // start marks the first byte not yet copied; each run of plain bytes is copied in one append
  // when an escape or the end is reached.
  out.push_back('"');
  size_t i = 0, start = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // < > & are escaped along with the characters JSON requires, so they never appear literally
      // in the output; DEL (0x7F) passes as is.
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
    // A byte from 0x80 up starts a UTF-8 sequence; DecodeRune reports the character and how many
    // bytes it used.
    auto [r, n] = DecodeRune(s.substr(i));
    // An invalid byte decodes as the error rune with length 1 and is replaced on its own. A
    // three-byte encoded surrogate therefore gives three replacements, while a genuine U+FFFD has
    // length 3 and is kept.
    if (r == kRuneError && n == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON, but they are escaped so they never appear raw.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // Flushes the tail left after the last escape.
  out.append(s.substr(start));
  out.push_back('"');
}

// Returns false for NaN and infinities without writing anything, and leaves the substitute to the
// caller.
bool AppendJsonDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  // The shortest digits that read back exactly, from the scientific form "-d.ddde+XX".
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back to the same
  // double, e.g. 1234.5678 as "1.2345678e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  // The exponent is the power of ten of the first digit: 3 in that example.
  int exp = std::stoi(std::string(t.substr(e + 1)));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  double a = std::fabs(f);
  // Zero never takes the exponent form, so -0.0 prints as "-0". For 1.5e-7 the mantissa is "1.5"
  // and the exponent -7, giving "1.5e-7" with no padded digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with at least one exponent digit: "1e-7", "1e+21", "1.5e+300".
    if (neg) out.push_back('-');
    out.append(mant);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out.append(std::to_string(exp < 0 ? -exp : exp));
    return true;
  }
  // Plain decimal: the shortest digits, padded with zeros (never the exact binary expansion).
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // For 1234.5678, digits is "12345678", exp is 3 and point is 4.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (neg) out.push_back('-');
  // For 1e-6, point is -5: "0.", then five zeros, then "1".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // For 1234.5678, the split gives "1234" and "5678".
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return true;
}

// need_comma_ is true only after a complete value. Begin* and Key reset it, so the first entry of
// a container and the value after a key get no comma.
void JsonWriter::Sep() {
  if (need_comma_) out_.push_back(',');
}

void JsonWriter::SetError(Error err) {
  // Keeps only the first error; later failures still write null but do not replace it.
  if (err_.ok()) err_ = std::move(err);
}

JsonWriter& JsonWriter::BeginObject() {
  Sep();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // A closed container counts as a finished value for the next separator.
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
  // Clears the flag so the value that follows sits directly after the colon.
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
    // The message names which non-finite value it was, and the null keeps the document well
    // formed.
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
  // An empty RawJson has no text to compact and stands for null.
  if (raw.empty()) return Null();
  return Raw(std::string_view(raw.text()));
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Sep();
  // With true, strings inside the compacted value get < > & escaped like the writer's own, as the
  // raw test expects; invalid input yields an error instead.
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
  if (!list) return Null();
  return StringArray(*list);
}

Result<std::string> JsonWriter::Finish() {
  if (!err_.ok()) return Fail(err_);
  // On error no text is returned, even though the buffer holds a complete document with null in
  // place of each failed value.
  return std::move(out_);
}

}  // namespace vn
