// UTF-8 decoding and encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vn {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of `s`. Returns {rune, bytes}; an invalid or truncated sequence gives
// {kRuneError, 1}, an empty input {kRuneError, 0}. Surrogates and overlong forms are invalid.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (kRuneError for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

}  // namespace vn
