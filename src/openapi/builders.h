// Request builders: pure functions from the server URL and an operation's arguments to an HTTP
// request (method, URL, headers, body). They do no I/O.
//
// Paths are filled with each parameter written as one percent-encoded segment, made relative
// ("./api/v1/...") and resolved against the server URL, so a server URL ending in "/base/" keeps
// its path. Query records add their present members, and the query comes out sorted by name; an
// empty query gives no "?". A body is JSON with "Content-Type" "application/json"; requests without
// a body carry no headers at all.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "openapi/model.h"
#include "openapi/operations.h"

namespace vn::openapi {

using httpclient::Body;
using httpclient::Request;

// A text path parameter that would not stay one segment ("." or ".." would move the path).
extern const Error ErrInvalidPathParameter;  // "openapi: invalid path parameter"

// For every operation Op of the table (operations.h), with P its path parameter:
//   Result<Request> NewOpRequest(server, P[, const Query* params][, const BodyType& body]);
// and for operations with a body also the raw-body builder
//   Result<Request> NewOpRequestWithBody(server, P, content_type, Body body);
// The typed builder encodes the record (failing before anything else when it cannot) and sends it
// as "application/json".
#define VN_OPENAPI_DECLARE_BUILDER(Op, Method, Prefix, PK, P, Suffix, BK, BT)                         \
  Result<Request> New##Op##Request(std::string_view server VN_OPENAPI_PARAM_##PK(P)                  \
                                       VN_OPENAPI_IF_##BK(, const BT& body));                         \
  VN_OPENAPI_IF_##BK(Result<Request> New##Op##RequestWithBody(                                        \
      std::string_view server VN_OPENAPI_PARAM_##PK(P), std::string_view content_type, Body body);)
VN_OPENAPI_OPERATIONS(VN_OPENAPI_DECLARE_BUILDER)
#undef VN_OPENAPI_DECLARE_BUILDER

}  // namespace vn::openapi
