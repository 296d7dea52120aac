// The clients' side of the service: the typed client over a dialed connection.
#pragma once

#include <memory>

#include <grpcpp/client_context.h>

#include "base/context.h"
#include "base/error.h"
#include "vn/client/v2/vn.grpc.pb.h"

namespace vn::ipc {
struct DialOptions;
}  // namespace vn::ipc

namespace vn::cli {

// One method per call of the service. Calls carry no deadline and are never retried: the
// caller's ClientContext decides.
using VarnelClient = client::v2::Varnel::StubInterface;

std::unique_ptr<VarnelClient> NewVarnelClient(std::shared_ptr<grpc::Channel> conn);

// Dials the service's socket and builds the typed client on the connection.
Result<std::unique_ptr<VarnelClient>> DialVarnel(const ipc::DialOptions& options);
Result<std::unique_ptr<VarnelClient>> DialVarnel();

// The per-call context of the RPC runtime, tied to one of ours: when `ctx` is cancelled or its
// deadline passes, the call is cancelled (at once, without reaching the service, when that has
// already happened). Adds no deadline of its own.
class CallContext {
 public:
  explicit CallContext(const Context& ctx);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &call_; }
  operator grpc::ClientContext*() { return &call_; }

 private:
  grpc::ClientContext call_;
  CancelRegistration cancel_;  // dropped before call_
};

// Opens the event stream and returns once the service has answered it: the service sends its
// initial metadata as soon as the watcher is registered. A call that failed at once reports its
// status from the reader's Finish (its first Read returns false).
std::unique_ptr<grpc::ClientReaderInterface<client::v2::Event>> OpenEventStream(VarnelClient& client,
                                                                                grpc::ClientContext* ctx);

}  // namespace vn::cli
