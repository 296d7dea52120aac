#include "core/jwt.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vn::core {

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<int64_t> TokenClaim(std::string_view token, std::string_view claim) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = DecodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto doc = ParseJson(*payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* v = FindMember(*doc, claim);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  // NumericDate may carry a fraction.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::floor(d));
  }
  return std::nullopt;
}

bool tokenIsUsable(std::string_view token, const Time& now) {
  if (token.empty()) return false;
  auto exp = TokenClaim(token, "exp");
  if (!exp) return false;
  // Time left = (exp - now.unix_seconds) s - now.nanos; with nanos below one second that exceeds
  // 30 s exactly when the whole-second difference exceeds 30.
  if (*exp <= now.unix_seconds) return false;
  return *exp - now.unix_seconds > 30;
}

int64_t tokenIssuedAt(std::string_view token) {
  if (token.empty()) return 0;
  return TokenClaim(token, "iat").value_or(0);
}

}  // namespace vn::core
