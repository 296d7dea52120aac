// Text helpers shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn {

// A double-quoted, escaped form of `s`: \a \b \f \n \r \t \v \\ \" escapes, invalid UTF-8 bytes as
// \xNN, non-printable runes as \xNN (ASCII), \uNNNN or \UNNNNNNNN; printable runes (letters, marks,
// numbers, punctuation, symbols of any script, and the ASCII space) stay as they are.
std::string Quote(std::string_view s);

// True for runes with the Unicode White_Space property.
bool IsSpaceRune(char32_t r);

// `s` without leading and trailing Unicode white space. The result views `s`.
std::string_view TrimSpace(std::string_view s);

// Equal when ASCII letters are compared without case (header names, JSON member names).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` with ASCII letters turned to lower / upper case; other bytes stay as they are.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c);

// `s` with every "%XX" escape decoded; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Base64 text in the standard ("+/") or URL ("-_") alphabet, padded or not, decoded; nullopt when
// `s` holds a character outside the alphabet or a lone trailing character.
enum class Base64Alphabet { kStd, kURL };
std::optional<std::string> DecodeBase64(std::string_view s, Base64Alphabet alphabet);

// Causes of the number parsing errors (found with Is).
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// Strict decimal integer in `bits` (1..64) bits: an optional '+' or '-', then one or more digits
// and nothing else. Errors read like `strconv.ParseInt: parsing "12a": invalid syntax` and wrap
// ErrSyntax or ErrRange.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
// As ParseInt, but a value out of range saturates to the type's minimum or maximum. Junk still fails.
Result<int64_t> ParseIntClamp(std::string_view text, int bits = 64);
// Strict unsigned decimal integer: digits only (no sign), in `bits` (1..64) bits.
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);

// Parses a duration such as "1h30m", "500ms", "90s", "1.5h", "-2m" or "0": an optional sign, then
// one or more decimal numbers (with an optional fraction) each followed by a unit: ns, us (µs, μs),
// ms, s, m, h. Overflow is an error. Errors read like `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The duration's text: "1h30m0s", "500ms", "1.5s", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vn
