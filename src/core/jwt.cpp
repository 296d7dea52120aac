/*
 * Pulls integer claims out of a token's payload segment, decoded as URL-safe base64 and parsed as
 * a JSON object, with no signature check. tokenIsUsable and tokenIssuedAt both go through
 * TokenClaim, so a malformed token reads as unusable or as issued at 0.
 */
#include "core/jwt.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vn::core {

std::optional<int64_t> TokenClaim(std::string_view token, std::string_view claim) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For "h.p.s" the payload is "p". A token with only one dot fails above, and dots after the
  // second are never looked at.
  auto payload = DecodeBase64(token.substr(first + 1, second - first - 1), Base64Alphabet::kURL);
  if (!payload) return std::nullopt;
  auto doc = ParseJson(*payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* v = FindMember(*doc, claim);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  // NumericDate may carry a fraction.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bounds keep the cast inside int64 range, and floor turns 1.9 into 1 and -0.5 into -1.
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
  // With now at 1000, exp 1030 is refused and exp 1031 is accepted.
  return *exp - now.unix_seconds > 30;
}

int64_t tokenIssuedAt(std::string_view token) {
  if (token.empty()) return 0;
  return TokenClaim(token, "iat").value_or(0);
}

}  // namespace vn::core
