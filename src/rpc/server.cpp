#include "rpc/server.h"

#include <fcntl.h>

#include <tuple>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/server_interceptor.h>

#include "base/format.h"
#include "base/task.h"
#include "platform/ipc/ipc.h"

namespace vn::rpc {

namespace v2 = client::v2;

namespace {

constexpr std::string_view kMethodPrefix = "/vn.client.v2.Varnel/";

}  // namespace

grpc::Status Unimplemented(std::string_view call) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, Sprintf("method %s not implemented", call));
}

#define VN_DEFINE_CALL(Name, Req, Resp)                                                                      \
  grpc::Status UnimplementedVarnelServer::Name(grpc::ServerContext*, const v2::Req*, v2::Resp*) { \
    return Unimplemented(#Name);                                                                             \
  }
VN_VARNEL_UNARY_CALLS(VN_DEFINE_CALL)
#undef VN_DEFINE_CALL

grpc::Status UnimplementedVarnelServer::WatchEvents(grpc::ServerContext*, const v2::WatchEventsRequest*,
                                                    grpc::ServerWriter<v2::Event>*) {
  return Unimplemented("WatchEvents");
}

// The service registered with gRPC: runs the pre-dispatch hook, then hands the call to the
// implementation. gRPC's own default for a call left unserved has an empty message; it gets ours.
class RpcServer::Dispatcher final : public v2::Varnel::Service {
 public:
  Dispatcher(v2::Varnel::Service* impl, PreDispatch hook) : impl_(impl), hook_(std::move(hook)) {}

#define VN_DISPATCH_CALL(Name, Req, Resp)                                                          \
  grpc::Status Name(grpc::ServerContext* ctx, const v2::Req* req, v2::Resp* resp) override {      \
    static const std::string kMethod = std::string(kMethodPrefix) + #Name;                        \
    if (grpc::Status s = Before(ctx, kMethod, false); !s.ok()) return s;                          \
    return After(impl_->Name(ctx, req, resp), #Name);                                              \
  }
  VN_VARNEL_UNARY_CALLS(VN_DISPATCH_CALL)
#undef VN_DISPATCH_CALL

  grpc::Status WatchEvents(grpc::ServerContext* ctx, const v2::WatchEventsRequest* req,
                           grpc::ServerWriter<v2::Event>* writer) override {
    static const std::string kMethod = std::string(kMethodPrefix) + "WatchEvents";
    if (grpc::Status s = Before(ctx, kMethod, true); !s.ok()) return s;
    return After(impl_->WatchEvents(ctx, req, writer), "WatchEvents");
  }

 private:
  grpc::Status Before(grpc::ServerContext* ctx, std::string_view method, bool streaming) {
    if (!hook_) return grpc::Status::OK;
    return hook_(ctx, CallInfo{.full_method = method, .server_streaming = streaming});
  }

  static grpc::Status After(grpc::Status s, std::string_view call) {
    if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED && s.error_message().empty()) return Unimplemented(call);
    return s;
  }

  v2::Varnel::Service* impl_;
  PreDispatch hook_;
};

RpcServer::RpcServer() { std::tie(stop_ctx_, force_stop_) = WithCancel(Background()); }

RpcServer::~RpcServer() { Stop(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<RpcServer>> RpcServer::Start(v2::Varnel::Service* impl, Options options) {
  ipc::RouteGrpcLogs();
  std::unique_ptr<RpcServer> s(new RpcServer());
  s->dispatcher_ = std::make_unique<Dispatcher>(impl, std::move(options.pre_dispatch));
  grpc::ServerBuilder builder;
  builder.RegisterService(s->dispatcher_.get());
  if (!options.interceptors.empty()) builder.experimental().SetInterceptorCreators(std::move(options.interceptors));
  s->server_ = builder.BuildAndStart();
  if (!s->server_) return Fail(Error::New("rpc: start server: gRPC refused the configuration"));
  return s;
}

Error RpcServer::Serve(ipc::Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return kOk;
    listener_ = &listener;
  }
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      std::lock_guard lock(mu_);
      listener_ = nullptr;
      if (stopped_ || Is(conn.error(), ipc::ErrClosed)) return kOk;
      return Errorf("rpc: serve: %w", conn.error());
    }
    // gRPC's transport expects a non-blocking descriptor and takes ownership of it.
    ::fcntl(conn->get(), F_SETFL, ::fcntl(conn->get(), F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(mu_);
    if (stopped_) {
      listener_ = nullptr;
      return kOk;
    }
    grpc::AddInsecureChannelFromFd(server_.get(), conn->release());
  }
}

void RpcServer::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (listener_ != nullptr) listener_->Close();
  }
  if (server_) {
    // Graceful until the deadline; then gRPC cancels what still runs and waits for the handlers,
    // and the stop context wakes those that wait on our own channels.
    auto [finished, finish] = WithCancel(Background());
    Task forcer = Go("rpc-force-stop", [this, finished = finished, grace] {
      if (!finished.Done().WaitFor(grace)) force_stop_();
    });
    server_->Shutdown(std::chrono::system_clock::now() + grace);
    server_->Wait();
    finish();
    forcer.Join();
  }
  force_stop_();
}

}  // namespace vn::rpc
