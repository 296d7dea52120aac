// The URL handling the request builders need: parsing a server address, RFC 3986 reference
// resolution, and percent-encoding of a path segment and of a query component.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vn::openapi {

struct Url {
  std::string scheme;     // lower-case, without ":"
  std::string authority;  // userinfo@host:port as written; empty when the URL has none
  bool has_authority = false;
  std::string path;       // escaped form, as written
  std::string query;      // without "?"
  bool has_query = false;
  std::string fragment;   // without "#"
  bool has_fragment = false;

  std::string String() const;
};

// Parses an absolute or relative URL reference. Refuses control characters and spaces.
Result<Url> ParseUrl(std::string_view text);

// Resolves `ref` against `base` (RFC 3986 section 5.2), removing dot segments.
Url ResolveReference(const Url& base, const Url& ref);

// Percent-encodes `s` so that it stays one path segment: "/", ";", ",", "?" and space are escaped.
std::string PathEscape(std::string_view s);
// Percent-encodes `s` as a query name or value; a space becomes "+".
std::string QueryEscape(std::string_view s);

// Query pairs in the order added; Encode sorts them by name (pairs of one name keep their order).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string EncodeQuery(const QueryPairs& pairs);

}  // namespace vn::openapi
