// Reading the time claims of a JSON Web Token without checking its signature: the core only needs
// to know when its access token runs out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vn::core {

// A numeric claim of the token's payload in Unix seconds; nothing when the token is empty,
// malformed, or lacks the claim.
std::optional<int64_t> TokenClaim(std::string_view token, std::string_view claim);

// False for an empty or unreadable token and for one without "exp"; otherwise whether the expiry
// lies more than 30 seconds after `now` (exactly 30 seconds left is not usable).
bool tokenIsUsable(std::string_view token, const Time& now);

// The "iat" claim, 0 when it cannot be read.
int64_t tokenIssuedAt(std::string_view token);

}  // namespace vn::core
