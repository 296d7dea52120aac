// Unary calls to the service without the RPC runtime: gRPC's framing (one length-prefixed message
// each way, the status in the trailers) over HTTP/2 on the service's socket. A command-line run
// makes one call or a few, and starting and stopping the runtime (its threads, its channel) cost it
// more than the calls themselves. The service cannot tell these calls from the runtime's.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"
#include "platform/ipc/ipc.h"
#include "protocol/calls.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vn::client::v2 {
#define VN_DECLARE_MESSAGES(Name, Req, Resp) \
  class Req;                                 \
  class Resp;
VN_VARNEL_UNARY_CALLS(VN_DECLARE_MESSAGES)
#undef VN_DECLARE_MESSAGES
}  // namespace vn::client::v2

namespace vn::cli {

// The largest reply accepted, as the RPC runtime's default: a larger one fails with
// RESOURCE_EXHAUSTED.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// One connection to the service for unary calls. Calls run one at a time: a second caller waits
// for the first. Safe from any thread.
class UnaryConn {
 public:
  // Dials at once with ipc::DialSocket (its checks and errors) and keeps that connection. After
  // the service closed it, the next call dials again the same way, as the RPC runtime's channel
  // reconnects.
  static Result<std::unique_ptr<UnaryConn>> Dial(const ipc::DialOptions& options = {});
  ~UnaryConn();
  UnaryConn(const UnaryConn&) = delete;
  UnaryConn& operator=(const UnaryConn&) = delete;

  // Calls `method` ("/vn.client.v2.Varnel/GetStatus") with `req` and fills `resp` from the reply.
  // Blocks until the call ends or `ctx` does. Adds no deadline and never retries.
  // - A status from the service comes back as it was sent: code, message (grpc-message) and
  //   details (grpc-status-details-bin); `resp` is then left empty.
  // - `ctx` done (before or during the call): the call is cancelled on the service and the status
  //   is DEADLINE_EXCEEDED "context deadline exceeded" or CANCELLED "context canceled"; a context
  //   done before the call never reaches the service.
  // - No service at the socket on a redial: UNAVAILABLE with the dial's error text ("ipc: dial
  //   %q: connection refused"); the connection lost during the call: UNAVAILABLE.
  // - A reply that breaks the protocol: INTERNAL; one over kMaxReplyBytes: RESOURCE_EXHAUSTED.
  grpc::Status Invoke(const Context& ctx, std::string_view method, const google::protobuf::MessageLite& req,
                      google::protobuf::MessageLite* resp);

 private:
  class Session;
  UnaryConn(ipc::DialOptions options, std::unique_ptr<Session> session);

  const ipc::DialOptions options_;
  std::mutex mu_;
  std::unique_ptr<Session> session_;  // null after a broken connection, until the next call
};

// The typed client of vn: one method per unary call of the service, in the service's order, each
// as UnaryConn::Invoke on "/vn.client.v2.Varnel/<call>".
class UnaryVarnelClient {
 public:
  explicit UnaryVarnelClient(std::shared_ptr<UnaryConn> conn) : conn_(std::move(conn)) {}

#define VN_DECLARE_CALL(Name, Req, Resp) \
  grpc::Status Name(const Context& ctx, const client::v2::Req& req, client::v2::Resp* resp);
  VN_VARNEL_UNARY_CALLS(VN_DECLARE_CALL)
#undef VN_DECLARE_CALL

 private:
  std::shared_ptr<UnaryConn> conn_;
};

}  // namespace vn::cli
