/*
 * Creates clients from options and implements every sender as one shared sequence: build the
 * request, run the editors, hand it to the doer. NewClient applies the options to a fresh client,
 * then normalizes Server and supplies a default transport. Senders go through Send, which stops at
 * the first build or editor error before anything is sent.
 */
#include "openapi/client.h"

namespace vn::openapi {

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) {
    c.Doer = doer;
    return Error();
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) {
    c.RequestEditors.push_back(fn);
    return Error();
  };
}

Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& options) {
  auto c = std::make_shared<Client>();
  c->Server = std::move(server);
  for (const auto& opt : options) {
    if (Error err = opt(*c)) return Fail(err);
  }
  if (c->Server.empty() || c->Server.back() != '/') c->Server += '/';
  if (!c->Doer) {
    httpclient::TransportOptions plain;
    plain.response_header_timeout = httpclient::Duration::zero();
    plain.max_idle_conns = 100;
    c->Doer = httpclient::Transport::New(plain);
  }
  return c;
}

Error Client::ApplyEditors(const Context& ctx, Request& req, const Editors& extra) const {
  for (const auto& e : RequestEditors) {
    if (Error err = e(ctx, req)) return err;
  }
  for (const auto& e : extra) {
    if (Error err = e(ctx, req)) return err;
  }
  return {};
}

// A build error returns here, before any editor runs or anything is sent.
Result<Response> Client::Send(const Context& ctx, Result<Request> built, const Editors& editors) {
  if (!built) return Fail(built.error());
  if (Error err = ApplyEditors(ctx, *built, editors)) return Fail(err);
  return Doer->Do(ctx, *built);
}

// Every sender passes the client's Server to the matching builder, so each URL is resolved against
// the normalized base.
#define VN_OPENAPI_DEFINE_SENDERS(Op, Method, Prefix, PK, P, Suffix, BK, BT)                                  \
  Result<Response> Client::Op(const Context& ctx VN_OPENAPI_PARAM_##PK(P) VN_OPENAPI_IF_##BK(, const BT& body),   \
                              const Editors& editors) {                                                           \
    return Send(ctx, New##Op##Request(Server VN_OPENAPI_ARG_##PK(P) VN_OPENAPI_IF_##BK(, body)), editors);        \
  }                                                                                                               \
  VN_OPENAPI_IF_##BK(Result<Response> Client::Op##WithBody(const Context& ctx VN_OPENAPI_PARAM_##PK(P),           \
                                                           std::string_view content_type, Body body,              \
                                                           const Editors& editors) {                              \
    return Send(ctx, New##Op##RequestWithBody(Server VN_OPENAPI_ARG_##PK(P), content_type, std::move(body)),      \
                editors);                                                                                         \
  })

VN_OPENAPI_OPERATIONS(VN_OPENAPI_DEFINE_SENDERS)

}  // namespace vn::openapi
