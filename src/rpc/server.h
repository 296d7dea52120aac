// The service side of the client protocol: the default implementation, and the frame that serves
// an implementation on the service's own socket listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/task.h"
#include "protocol/calls.h"
#include "vn/client/v2/vn.grpc.pb.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace vn::ipc {
class Listener;
}  // namespace vn::ipc

namespace vn::rpc {

// The default implementation: every call answers UNIMPLEMENTED with "method <call> not
// implemented" and no detail. Implementations derive from it and override what they serve.
class UnimplementedVarnelServer : public client::v2::Varnel::Service {
 public:
#define VN_DECLARE_CALL(Name, Req, Resp)                                                  \
  grpc::Status Name(grpc::ServerContext* ctx, const client::v2::Req* req, client::v2::Resp* resp) override;
  VN_VARNEL_UNARY_CALLS(VN_DECLARE_CALL)
#undef VN_DECLARE_CALL
  grpc::Status WatchEvents(grpc::ServerContext* ctx, const client::v2::WatchEventsRequest* req,
                           grpc::ServerWriter<client::v2::Event>* writer) override;
};

// The status of a call that the implementation does not serve.
grpc::Status Unimplemented(std::string_view call);

// What the pre-dispatch hook learns of a call.
struct CallInfo {
  std::string_view full_method;  // "/vn.client.v2.Varnel/GetStatus"
  bool server_streaming = false;
};

// Runs for every call after its request decoded and before the implementation sees it; a
// non-OK status ends the call with that status and the implementation is not called.
using PreDispatch = std::function<grpc::Status(grpc::ServerContext* ctx, const CallInfo& call)>;

// Wraps every call whose request decoded: it decides whether and when `next` (the rest of the
// chain, then the pre-dispatch hook and the implementation) runs, and returns the call's status.
// A request that does not decode reaches no interceptor.
using Interceptor = std::function<grpc::Status(grpc::ServerContext* ctx, const CallInfo& call,
                                               const std::function<grpc::Status()>& next)>;

class RpcServer {
 public:
  struct Options {
    PreDispatch pre_dispatch;
    // Run in order around every call, outermost first, before the pre-dispatch hook.
    std::vector<Interceptor> interceptors;
  };

  // Builds and starts the server around `impl`, which must outlive it. It listens on no port of
  // its own: connections come only through Serve.
  static Result<std::unique_ptr<RpcServer>> Start(client::v2::Varnel::Service* impl, Options options);
  ~RpcServer();

  // Accepts connections from `listener` (only this user's processes) and serves each until Stop.
  // Returns no error after Stop; an accept failure ends serving with that error.
  Error Serve(ipc::Listener& listener);

  // Closes the listener, lets running calls end on their own until `grace` has passed, then
  // cancels them and returns once every handler has returned. Clients are told to go only once
  // no call runs, so each reads its calls' last messages and statuses first; a connection whose
  // client then reads nothing is closed rather than waited for. Handlers that wait must poll
  // ServerContext::IsCancelled() so the forced stop is not held up.
  void Stop(std::chrono::milliseconds grace);

  // Done once a stop's grace period has run out: handlers that wait on channels or timers watch
  // it beside ServerContext::IsCancelled().
  const Context& StopContext() const { return stop_ctx_; }

 private:
  class Dispatcher;
  RpcServer();
  void PruneClosedConns();  // under mu_
  // What a connection sent that its client has not read yet (SIOCOUTQ), and since when.
  struct Unread {
    int bytes = 0;
    std::chrono::steady_clock::time_point since;
  };
  // Samples every connection into `unread` (the previous sample); true when each client has read
  // everything or nothing for a while. With `shut`, those stalled are shut both ways.
  bool SampleUnread(std::unordered_map<int, Unread>& unread, bool shut);
  // During a stop, before the GOAWAY: until each client read its calls' last messages and statuses
  // (or stopped reading), or `until`.
  void WaitConnsRead(std::chrono::steady_clock::time_point until);
  // During a stop, after the GOAWAY: a client that reads reads it, answers and is let go by gRPC;
  // a connection whose client has read nothing for a while is shut both ways. Until `finished`
  // or `until`.
  void ShutStalledConns(const Context& finished, std::chrono::steady_clock::time_point until);
  // The task "rpc-conn-reaper": prunes the duplicates as soon as a client hangs up, so idle
  // connections that no later call would reach do not hold descriptors. Ends when woken.
  void ReapHangUps();

  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  ipc::Listener* listener_ = nullptr;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
  // Duplicates of the accepted connections' descriptors (gRPC owns the originals), kept so that
  // a stop can shut idle connections down; pruned as clients hang up. Guarded by mu_.
  std::vector<int> conns_;
  UniqueFd hangups_;  // epoll set: each duplicate's hang-up (one shot), and wake_
  UniqueFd wake_;     // eventfd that ends the reaper
  Task reaper_;
  Context stop_ctx_;
  CancelFunc force_stop_;
};

}  // namespace vn::rpc
