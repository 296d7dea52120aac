#include "rpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <climits>
#include <condition_variable>
#include <thread>
#include <tuple>

#include <grpc/grpc.h>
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

// A client that has read nothing of what is waiting for it for this long is taken to read nothing
// more (one waiting at a prompt between its calls): a stop no longer waits for it.
constexpr std::chrono::milliseconds kReadingStall{1000};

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

// The service registered with gRPC: gRPC has decoded the request when a method here runs. It runs
// the interceptors and the pre-dispatch hook, then hands the call to the implementation. gRPC's
// own default for a call left unserved has an empty message; it gets ours.
class RpcServer::Dispatcher final : public v2::Varnel::Service {
 public:
  Dispatcher(v2::Varnel::Service* impl, Options options)
      : impl_(impl), hook_(std::move(options.pre_dispatch)), interceptors_(std::move(options.interceptors)) {}

#define VN_DISPATCH_CALL(Name, Req, Resp)                                                          \
  grpc::Status Name(grpc::ServerContext* ctx, const v2::Req* req, v2::Resp* resp) override {      \
    static const std::string kMethod = std::string(kMethodPrefix) + #Name;                        \
    return Run(ctx, CallInfo{.full_method = kMethod, .server_streaming = false},                   \
               [&] { return After(impl_->Name(ctx, req, resp), #Name); });                         \
  }
  VN_VARNEL_UNARY_CALLS(VN_DISPATCH_CALL)
#undef VN_DISPATCH_CALL

  grpc::Status WatchEvents(grpc::ServerContext* ctx, const v2::WatchEventsRequest* req,
                           grpc::ServerWriter<v2::Event>* writer) override {
    static const std::string kMethod = std::string(kMethodPrefix) + "WatchEvents";
    return Run(ctx, CallInfo{.full_method = kMethod, .server_streaming = true},
               [&] { return After(impl_->WatchEvents(ctx, req, writer), "WatchEvents"); });
  }

  // Waits until gRPC serves no call or `until` passes; true when it serves none.
  bool WaitIdle(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, until, [&] { return active_ == 0; });
  }

  // A call counts from its arrival until gRPC lets it go, after its status went out: a handler that
  // returned may still have its last messages and its status to send, and shutting its connection
  // before then would lose them.
  class CallCounter final : public grpc::experimental::Interceptor {
   public:
    explicit CallCounter(Dispatcher* d) : d_(d) {
      std::lock_guard lock(d_->mu_);
      ++d_->active_;
    }
    ~CallCounter() override {
      std::lock_guard lock(d_->mu_);
      if (--d_->active_ == 0) d_->idle_.notify_all();
    }
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }

   private:
    Dispatcher* d_;
  };
  class CallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit CallCounterFactory(Dispatcher* d) : d_(d) {}
    // gRPC takes ownership of the interceptor and destroys it with the call.
    grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
      return new CallCounter(d_);
    }

   private:
    Dispatcher* d_;
  };

 private:
  // Serves one call through the chain.
  template <typename Serve>
  grpc::Status Run(grpc::ServerContext* ctx, const CallInfo& call, const Serve& serve) {
    return Chain(ctx, call, 0, serve);
  }

  // Runs interceptor `i` and, through its `next`, the rest of the chain; after the last one the
  // pre-dispatch hook and then `serve`.
  template <typename Serve>
  grpc::Status Chain(grpc::ServerContext* ctx, const CallInfo& call, size_t i, const Serve& serve) {
    if (i < interceptors_.size()) {
      return interceptors_[i](ctx, call, [&] { return Chain(ctx, call, i + 1, serve); });
    }
    if (hook_) {
      if (grpc::Status s = hook_(ctx, call); !s.ok()) return s;
    }
    return serve();
  }

  static grpc::Status After(grpc::Status s, std::string_view call) {
    if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED && s.error_message().empty()) return Unimplemented(call);
    return s;
  }

  v2::Varnel::Service* impl_;
  PreDispatch hook_;
  std::vector<Interceptor> interceptors_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // calls gRPC serves (CallCounter), guarded by mu_
};

RpcServer::RpcServer() { std::tie(stop_ctx_, force_stop_) = WithCancel(Background()); }

RpcServer::~RpcServer() { Stop(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<RpcServer>> RpcServer::Start(v2::Varnel::Service* impl, Options options) {
  ipc::RouteGrpcLogs();
  // gRPC shuts itself down when its last user goes, and that shutdown joins its own threads. Once a
  // write had to wait for its reader (an event larger than the socket holds), one of them polls in
  // slices of up to 10 s, so the end of a server that had just sent one could wait that long. gRPC
  // stays up for the life of the process instead; the process's exit ends its threads.
  static std::once_flag keep_grpc;
  std::call_once(keep_grpc, [] { grpc_init(); });
  std::unique_ptr<RpcServer> s(new RpcServer());
  s->hangups_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  s->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->hangups_ || !s->wake_) return Fail(Error::Sys("rpc: start server: watch connections", errno));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = s->wake_.get();
  if (::epoll_ctl(s->hangups_.get(), EPOLL_CTL_ADD, s->wake_.get(), &wake) != 0) {
    return Fail(Error::Sys("rpc: start server: watch connections", errno));
  }
  s->reaper_ = Go("rpc-conn-reaper", [p = s.get()] { p->ReapHangUps(); });
  s->dispatcher_ = std::make_unique<Dispatcher>(impl, std::move(options));
  grpc::ServerBuilder builder;
  builder.RegisterService(s->dispatcher_.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(std::make_unique<Dispatcher::CallCounterFactory>(s->dispatcher_.get()));
  builder.experimental().SetInterceptorCreators(std::move(counters));
  // A still service should not wake. Every timer a connection arms (a keepalive ping, a
  // bandwidth-delay probe) leaves gRPC's timer thread waking each second for good after it is gone.
  // Neither is of use on a local socket: its peer is on this machine and says when it goes, and
  // there is no network whose bandwidth to probe. One poller waits for work rather than every 10 s.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::CQ_TIMEOUT_MSEC, 3600 * 1000);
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
    PruneClosedConns();
    const int keep = ::fcntl(conn->get(), F_DUPFD_CLOEXEC, 0);
    if (keep >= 0) {
      conns_.push_back(keep);
      epoll_event hup{};
      hup.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are always reported
      hup.data.fd = keep;
      ::epoll_ctl(hangups_.get(), EPOLL_CTL_ADD, keep, &hup);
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
    // gRPC's Shutdown sends each client a GOAWAY at once, and once a connection's final GOAWAY is
    // out and its last call has ended, gRPC shuts it both ways: a client still reading that call's
    // last messages fails its next write (a flow-control update) with a broken pipe before it
    // reads the status waiting in its buffer. So the GOAWAY goes out only after every call let go
    // and its client read what was sent (or stopped reading). Calls that outlast the grace are
    // cancelled by gRPC, and the stop context wakes handlers that wait on our own channels.
    const auto until = std::chrono::steady_clock::now() + grace;
    const bool idle = dispatcher_->WaitIdle(until);
    if (idle) WaitConnsRead(until);
    auto [finished, finish] = WithCancel(Background());
    Task forcer = Go("rpc-force-stop", [this, finished = finished, until, idle] {
      if (idle) {
        ShutStalledConns(finished, until);
        if (finished.Done().WaitFor(until - std::chrono::steady_clock::now())) return;
      }
      if (!finished.Done().WaitFor(std::chrono::milliseconds(0))) force_stop_();
    });
    server_->Shutdown(std::chrono::system_clock::now() + (until - std::chrono::steady_clock::now()));
    server_->Wait();
    finish();
    forcer.Join();
  }
  force_stop_();
  if (reaper_.Joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reaper_.Join();
  }
  std::lock_guard lock(mu_);
  for (int fd : conns_) ::close(fd);
  conns_.clear();
}

void RpcServer::PruneClosedConns() {
  std::erase_if(conns_, [this](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    // gRPC may still hold the connection: its registration would outlive our descriptor.
    ::epoll_ctl(hangups_.get(), EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    return true;
  });
}

void RpcServer::ReapHangUps() {
  epoll_event events[16];
  for (;;) {
    int n = ::epoll_wait(hangups_.get(), events, 16, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_.get()) return;
    }
    std::lock_guard lock(mu_);
    PruneClosedConns();
  }
}

bool RpcServer::SampleUnread(std::unordered_map<int, Unread>& unread, bool shut) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  PruneClosedConns();
  std::unordered_map<int, Unread> seen;
  bool settled = true;
  for (int fd : conns_) {
    int bytes = 0;
    if (::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes == 0) continue;
    auto it = unread.find(fd);
    const Unread u = it != unread.end() && it->second.bytes == bytes ? it->second : Unread{bytes, now};
    seen[fd] = u;
    if (now - u.since < kReadingStall) {
      settled = false;
    } else if (shut) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  unread = std::move(seen);
  return settled;
}

void RpcServer::WaitConnsRead(std::chrono::steady_clock::time_point until) {
  std::unordered_map<int, Unread> unread;
  while (!SampleUnread(unread, false) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kReadingStall / 10);
  }
}

void RpcServer::ShutStalledConns(const Context& finished, std::chrono::steady_clock::time_point until) {
  std::unordered_map<int, Unread> unread;
  for (;;) {
    SampleUnread(unread, true);
    const std::chrono::nanoseconds left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return;
    if (finished.Done().WaitFor(std::min<std::chrono::nanoseconds>(left, kReadingStall / 10))) return;
  }
}

}  // namespace vn::rpc
