/*
 * Builds the typed RPC client over a connection dialed to the service's socket. It ties an RPC
 * call context to the service's own Context so that cancelling one cancels the call, and opens the
 * event stream, waiting for the service's first answer.
 */
#include "cli/client.h"

#include <grpcpp/channel.h>

#include "cli/servicestart.h"
#include "platform/ipc/ipc.h"

namespace vn::cli {

std::unique_ptr<VarnelClient> NewVarnelClient(std::shared_ptr<grpc::Channel> conn) {
  return client::v2::Varnel::NewStub(conn);
}

Result<std::unique_ptr<VarnelClient>> DialVarnel(const ipc::DialOptions& options) {
  auto conn = ipc::Dial(options);
  if (!conn) return Fail(conn.error());
  return NewVarnelClient(*conn);
}

Result<std::unique_ptr<VarnelClient>> DialVarnel() { return DialVarnel(ipc::DialOptions{}); }

// Here rather than beside the start-up steps, which vn shares without the RPC runtime.
Result<std::shared_ptr<grpc::Channel>> DialService(const DialServiceOptions& options) {
  // A dial function in the options replaces the default ipc::Dial.
  return DialServiceWith<std::shared_ptr<grpc::Channel>>(
      options, [&] { return options.dial ? options.dial() : ipc::Dial(); });
}

CallContext::CallContext(const Context& ctx) {
  // Contexts that can never be done register nothing; otherwise cancellation calls TryCancel on
  // this call.
  if (ctx.CanBeDone()) cancel_ = ctx.OnCancel([this] { call_.TryCancel(); });
}

std::unique_ptr<grpc::ClientReaderInterface<client::v2::Event>> OpenEventStream(VarnelClient& client,
                                                                                grpc::ClientContext* ctx) {
  auto reader = client.WatchEvents(ctx, client::v2::WatchEventsRequest());
  // Blocks until the service sends initial metadata or the call ends.
  reader->WaitForInitialMetadata();
  return reader;
}

}  // namespace vn::cli
