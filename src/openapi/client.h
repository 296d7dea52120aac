// The client core: the backend's base URL, the object that performs HTTP requests and a chain of
// request editors, with one sender per request builder. Senders return the raw HTTP answer; the
// typed layer (responses.h) decodes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "openapi/builders.h"
#include "openapi/model.h"

namespace vn::openapi {

using HttpRequestDoer = httpclient::Doer;
using httpclient::Response;

// May change the request about to be sent (its headers above all); an error stops the call.
using RequestEditorFn = std::function<Error(const Context& ctx, Request& req)>;
using Editors = std::vector<RequestEditorFn>;

// One sender per builder, in slot order (alphabetical): for an operation Op,
//   Op(ctx, P[, params][, const BodyType& body], editors)
// and for an operation with a body also
//   OpWithBody(ctx, P, content_type, Body body, editors).
// Each builds the request against the client's server, binds it to `ctx`, runs the editors and
// sends it; the answer (any status) or the first error comes back unchanged.
#define VN_OPENAPI_SENDERS(Op, Method, Prefix, PK, P, Suffix, BK, BT, Tail)                              \
  virtual Result<Response> Op(const Context& ctx VN_OPENAPI_PARAM_##PK(P) VN_OPENAPI_IF_##BK(, const BT& body), \
                              const Editors& editors = {}) Tail;                                               \
  VN_OPENAPI_IF_##BK(virtual Result<Response> Op##WithBody(const Context& ctx VN_OPENAPI_PARAM_##PK(P),        \
                                                           std::string_view content_type, Body body,           \
                                                           const Editors& editors = {}) Tail;)
#define VN_OPENAPI_ABSTRACT_SENDERS(Op, Method, Prefix, PK, P, Suffix, BK, BT) \
  VN_OPENAPI_SENDERS(Op, Method, Prefix, PK, P, Suffix, BK, BT, = 0)
#define VN_OPENAPI_CLIENT_SENDERS(Op, Method, Prefix, PK, P, Suffix, BK, BT) \
  VN_OPENAPI_SENDERS(Op, Method, Prefix, PK, P, Suffix, BK, BT, override)

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  VN_OPENAPI_OPERATIONS(VN_OPENAPI_ABSTRACT_SENDERS)
};

class Client;
// Applied to a client under construction.
using ClientOption = std::function<Error(Client& c)>;
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Never changed once built; shared by every task without a lock.
class Client final : public ClientInterface {
 public:
  std::string Server;  // ends in "/"
  std::shared_ptr<HttpRequestDoer> Doer;
  std::vector<RequestEditorFn> RequestEditors;

  VN_OPENAPI_OPERATIONS(VN_OPENAPI_CLIENT_SENDERS)

  // The client editors in order, then `extra` in order; the first error stops the chain.
  Error ApplyEditors(const Context& ctx, Request& req, const Editors& extra) const;

 private:
  Result<Response> Send(const Context& ctx, Result<Request> built, const Editors& editors);
};

// Applies the options in order (the first failing one ends construction), makes `Server` end in
// "/", and uses a plain transport without an overall time limit when no doer was given.
Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& options = {});

}  // namespace vn::openapi
