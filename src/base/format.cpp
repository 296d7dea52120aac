/*
 * Formats printf-style text: the loop in FormatArgs copies literal bytes, parses each '%'
 * directive into a Spec and passes the next argument to FormatOne. FormatOne dispatches on the
 * argument's Kind to FormatInt, FormatFloat, Hex or plain text, and all results go through Pad for
 * width. Problems are written into the output instead of being reported: "%!d(MISSING)" for a
 * missing argument, "%!(NOVERB)" for a trailing '%', "%!(EXTRA ...)" for unused arguments. Errors
 * given to %w are collected in `wrapped` when a vector is passed.
 */
#include "base/format.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vn {

namespace {

// A width or precision of -1 means not given; 0 is a real value, as in "%.0f".
struct Spec {
  bool minus = false, plus = false, zero = false, sharp = false, space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::string Pad(std::string s, const Spec& sp) {
  if (sp.width < 0) return s;
  // Width counts runes, as in the formats our messages come from.
  size_t runes = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 rune and are not counted, so "é" (2 bytes) counts
  // as 1.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t pad = sp.width - runes;
  if (sp.minus) return s + std::string(pad, ' ');
  // Zeros go after a sign: -42 under "%05d" gives "-0042", not "00-42".
  if (sp.zero && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    return s.substr(0, 1) + std::string(pad, '0') + s.substr(1);
  }
  return std::string(pad, sp.zero ? '0' : ' ') + s;
}

std::string FormatInt(const FmtArg& a, const Spec& sp) {
  bool neg = a.kind() == FmtArg::Kind::kInt && a.i() < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN in range: its magnitude 9223372036854775808
  // fits in uint64_t, while negating it as int64_t would overflow.
  uint64_t mag = a.kind() == FmtArg::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i()) : a.i()) : a.u();
  std::string digits;
  switch (sp.verb) {
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = fmt::format("{}", mag); break;
  }
  // Precision is a minimum digit count, applied before the 0x prefix: 255 under "%#.4x" gives
  // "0x00ff".
  if (sp.precision >= 0 && digits.size() < static_cast<size_t>(sp.precision)) {
    digits = std::string(sp.precision - digits.size(), '0') + digits;
  }
  if (sp.sharp && (sp.verb == 'x' || sp.verb == 'X')) digits = (sp.verb == 'x' ? "0x" : "0X") + digits;
  std::string sign = neg ? "-" : (sp.plus && sp.verb != 'v' ? "+" : (sp.space ? " " : ""));
  return Pad(sign + digits, sp);
}

std::string FormatFloat(double v, const Spec& sp) {
  std::string s;
  switch (sp.verb) {
    case 'f':
    case 'F': s = fmt::format("{:.{}f}", v, sp.precision < 0 ? 6 : sp.precision); break;
    case 'e': s = fmt::format("{:.{}e}", v, sp.precision < 0 ? 6 : sp.precision); break;
    case 'g':
      // Without a precision, %g uses fmt's shortest form that reads back as the same value.
      s = sp.precision < 0 ? fmt::format("{}", v) : fmt::format("{:.{}g}", v, sp.precision);
      break;
    default: s = fmt::format("{}", v); break;
  }
  // Negative values already start with '-', so only non-negative ones get the '+'.
  if (sp.plus && v >= 0) s = "+" + s;
  return Pad(s, sp);
}

std::string Hex(std::string_view s, bool upper) {
  std::string out;
  // Each byte becomes two hex digits: "hi" gives "6869".
  for (unsigned char c : s) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

std::string FormatOne(const FmtArg& a, const Spec& sp, std::vector<Error>* wrapped) {
  using K = FmtArg::Kind;
  const char verb = sp.verb;
  switch (a.kind()) {
    case K::kNil:
      return Pad(verb == 'q' ? "\"\"" : "<nil>", sp);
    case K::kStr: {
      std::string s = a.str();
      // Precision cuts the string to that many bytes for every verb except %q.
      if (sp.precision >= 0 && verb != 'q' && s.size() > static_cast<size_t>(sp.precision)) {
        s.resize(sp.precision);
      }
      if (verb == 'q') return Pad(Quote(s), sp);
      if (verb == 'x' || verb == 'X') return Pad(Hex(s, verb == 'X'), sp);
      if (verb == 's' || verb == 'v') return Pad(s, sp);
      return "%!" + std::string(1, verb) + "(string=" + s + ")";
    }
    case K::kBool:
      if (verb == 'v' || verb == 't' || verb == 's') return Pad(a.u() ? "true" : "false", sp);
      return "%!" + std::string(1, verb) + "(bool=" + (a.u() ? "true" : "false") + ")";
    case K::kInt:
    case K::kUint:
      if (verb == 'd' || verb == 'v' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        return FormatInt(a, sp);
      }
      if (verb == 'c') {
        // %c keeps only the low byte of the value.
        return Pad(std::string(1, static_cast<char>(a.i())), sp);
      }
      if (verb == 's') return "%!s(int=" + FormatInt(a, Spec{.verb = 'd'}) + ")";
      return FormatInt(a, sp);
    case K::kFloat:
      return FormatFloat(a.f(), sp);
    case K::kError: {
      // The error is appended before the nil check, so a nil error under %w is appended as well.
      if (verb == 'w' && wrapped) wrapped->push_back(a.err());
      if (!a.err()) return Pad("<nil>", sp);
      if (verb == 'q') return Pad(Quote(a.err().Text()), sp);
      return Pad(a.err().Text(), sp);
    }
    case K::kCustom:
      // The plus flag is passed on so that %+v asks FormatValue for field names.
      return Pad(a.Custom(sp.plus), sp);
  }
  return {};
}

}  // namespace

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // next is the index of the first argument not yet used; args beyond it at the end are reported
  // as EXTRA.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // A leading '0' was already taken as a flag, so "%012d" means zero padding with a width of
      // 12.
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' with no digits sets precision 0, so "%.f" prints no decimals.
      sp.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.precision = sp.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // "%%" prints a percent sign and uses no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[next++], sp, wrapped);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      // Extra arguments are printed under plain %v with no wrapped list, so an extra error is not
      // wrapped.
      out += FormatOne(args[k], Spec{.verb = 'v'}, nullptr);
    }
    out += ")";
  }
  return out;
}

}  // namespace vn
