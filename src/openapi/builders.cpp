/*
 * Builds the HTTP request for each API operation by expanding VN_OPENAPI_DEFINE_BUILDER once per
 * row of the operation table. Each builder fills its path from a fixed prefix, an optional integer
 * or text segment and a suffix, and may collect query pairs from a params record. Make then checks
 * the path and passes everything to Build, which resolves the path against the server URL and
 * attaches the body. A typed-body builder encodes its record to JSON and calls the raw-body
 * builder with kJson, so both kinds share one path. TextParam checks and escapes text segments;
 * integers are written in decimal.
 */
#include "openapi/builders.h"

#include <optional>
#include <string>

#include "base/format.h"
#include "openapi/url.h"

namespace vn::openapi {

// TextParam wraps this with %w, so callers can match the cause while the message still names the
// parameter and its value.
const Error ErrInvalidPathParameter = Error::New("openapi: invalid path parameter");

namespace {

std::string IntParam(int64_t v) { return std::to_string(v); }

Result<std::string> TextParam(std::string_view name, std::string_view v) {
  // A dot segment would be removed while the path is resolved and aim the request elsewhere.
  if (v == "." || v == "..") return Fail(Errorf("%w %s: %q", ErrInvalidPathParameter, name, v));
  return PathEscape(v);
}

// Steps shared by every builder: resolve the path below the server URL, add the query, attach the body.
Result<Request> Build(std::string_view server, const char* method, const std::string& path, const QueryPairs* query,
                      std::optional<Body> body, std::string_view content_type) {
  auto base = ParseUrl(server);
  if (!base) return Fail(base.error());
  auto ref = ParseUrl("." + path);
  if (!ref) return Fail(ref.error());
  Url url = ResolveReference(*base, *ref);
  if (query != nullptr) {
    url.query = EncodeQuery(*query);
    // has_query follows the encoded text, so a ListSaveHistoryParams without GameId gives a URL
    // with no "?".
    url.has_query = !url.query.empty();
  }
  Request req;
  req.method = method;
  req.url = url.String();
  if (body) {
    req.body = std::move(*body);
    req.headers.Add("Content-Type", std::string(content_type));
  }
  return req;
}

template <typename T>
Result<Body> JsonBody(const T& record) {
  auto text = EncodeJson(record);
  if (!text) return Fail(text.error());
  return Body::FromString(std::move(*text));
}

constexpr std::string_view kJson = "application/json";

Result<std::string> PathWith(const std::string& prefix, std::string_view name, std::string_view value,
                             const std::string& suffix) {
  auto p = TextParam(name, value);
  if (!p) return Fail(p.error());
  return prefix + *p + suffix;
}

// Present members in their declared order; a list repeats its name once per element.
std::optional<QueryPairs> QueryOf(const ListGamesParams* params) {
  if (params == nullptr) return std::nullopt;
  QueryPairs query;
  auto add = [&](const char* name, const std::optional<std::string>& v) {
    if (v) query.emplace_back(name, *v);
  };
  add("q", params->Q);
  add("name", params->Name);
  add("genre", params->Genre);
  add("tag", params->Tag);
  add("platform", params->Platform);
  // A list that is present but empty still adds one "external_id" pair with an empty value, which
  // keeps it apart from an absent list; {"a","b"} gives external_id=a and then external_id=b.
  if (params->ExternalId) {
    if (params->ExternalId->empty()) query.emplace_back("external_id", "");
    for (const auto& id : *params->ExternalId) query.emplace_back("external_id", id);
  }
  return query;
}

std::optional<QueryPairs> QueryOf(const ListSaveHistoryParams* params) {
  if (params == nullptr) return std::nullopt;
  QueryPairs query;
  if (params->GameId) query.emplace_back("game_id", IntParam(*params->GameId));
  return query;
}

// A failed path returns before the server URL is parsed, so a rejected text parameter is reported
// even when the server URL is also bad.
Result<Request> Make(std::string_view server, const char* method, Result<std::string> path,
                     std::optional<QueryPairs> query, std::optional<Body> body, std::string_view content_type) {
  if (!path) return Fail(path.error());
  return Build(server, method, *path, query ? &*query : nullptr, std::move(body), content_type);
}

}  // namespace

// Each path macro yields a Result<string> from the builder's prefix and suffix locals; NONE and
// QUERY ignore their argument, INT writes it in decimal, and TEXT passes the parameter's spelled
// name to the error.
#define VN_OPENAPI_PATH_NONE(p) Result<std::string>(std::string(prefix) + suffix)
#define VN_OPENAPI_PATH_QUERY(T) Result<std::string>(std::string(prefix) + suffix)
#define VN_OPENAPI_PATH_INT(p) Result<std::string>(prefix + IntParam(p) + suffix)
#define VN_OPENAPI_PATH_TEXT(p) PathWith(prefix, #p, p, suffix)
// Only a QUERY parameter produces query pairs; QueryOf(params) picks its overload by the type of
// the params argument in scope.
#define VN_OPENAPI_QUERY_NONE(p) std::nullopt
#define VN_OPENAPI_QUERY_INT(p) std::nullopt
#define VN_OPENAPI_QUERY_TEXT(p) std::nullopt
#define VN_OPENAPI_QUERY_QUERY(T) QueryOf(params)

// For body operations the typed builder encodes the record first, so an encoding failure returns
// before the path is checked; it then forwards to the WithBody builder with kJson. Bodiless
// builders pass no body and an empty content type.
#define VN_OPENAPI_DEFINE_BUILDER(Op, Method, Prefix, PK, P, Suffix, BK, BT)                               \
  VN_OPENAPI_IF_##BK(                                                                                       \
      Result<Request> New##Op##RequestWithBody(std::string_view server VN_OPENAPI_PARAM_##PK(P),          \
                                               std::string_view content_type, Body body) {                \
        const std::string prefix = Prefix, suffix = Suffix;                                                 \
        return Make(server, Method, VN_OPENAPI_PATH_##PK(P), VN_OPENAPI_QUERY_##PK(P), std::move(body),     \
                    content_type);                                                                          \
      }                                                                                                     \
      Result<Request> New##Op##Request(std::string_view server VN_OPENAPI_PARAM_##PK(P), const BT& body) { \
        auto b = JsonBody(body);                                                                            \
        if (!b) return Fail(b.error());                                                                     \
        return New##Op##RequestWithBody(server VN_OPENAPI_ARG_##PK(P), kJson, std::move(*b));              \
      })                                                                                                    \
  VN_OPENAPI_UNLESS_##BK(Result<Request> New##Op##Request(std::string_view server VN_OPENAPI_PARAM_##PK(P)) { \
    const std::string prefix = Prefix, suffix = Suffix;                                                     \
    return Make(server, Method, VN_OPENAPI_PATH_##PK(P), VN_OPENAPI_QUERY_##PK(P), std::nullopt, {});       \
  })

VN_OPENAPI_OPERATIONS(VN_OPENAPI_DEFINE_BUILDER)

}  // namespace vn::openapi
