/*
 * Exercises RpcServer end to end over the local socket, with the socket path pointed into a fresh
 * temporary directory. The fixture opens a listener, starts the server around an implementation,
 * and runs Serve on its own thread. TearDown stops with zero grace, joins that thread and removes
 * the directory. TestServer counts each call that reaches it, so a test can tell calls that got
 * through from those the hook or decoding refused. Its WatchEvents has three exits: a gated last
 * event, a wait on the stop context, or polling for cancellation.
 */
#include "rpc/server.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>
#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/client.h"
#include "platform/ipc/ipc.h"
#include "protocol/status.h"

namespace vn::rpc {
namespace {

namespace v2 = client::v2;

// Answers GetOperation with the coded error named by the op id, and holds WatchEvents open
// until the call is cancelled.
class TestServer : public UnimplementedVarnelServer {
 public:
  grpc::Status GetStatus(grpc::ServerContext*, const v2::GetStatusRequest*, v2::GetStatusResponse* resp) override {
    calls++;
    resp->set_version("test");
    return grpc::Status::OK;
  }
  grpc::Status GetOperation(grpc::ServerContext*, const v2::GetOperationRequest* req, v2::Operation*) override {
    calls++;
    if (req->op_id() == "plain") return grpc::Status(grpc::StatusCode::INTERNAL, "plain failure");
    // Any id other than "plain" is read as a number and sent as that protocol error code. For
    // example, "3" becomes an ErrorStatus with code 3 and message "failed 3".
    return protocol::ErrorStatus(static_cast<v2::ErrorCode>(std::stoi(req->op_id())), "failed " + req->op_id());
  }
  grpc::Status WatchEvents(grpc::ServerContext* ctx, const v2::WatchEventsRequest*,
                           grpc::ServerWriter<v2::Event>* writer) override {
    calls++;
    // Set before the initial metadata goes out, so a client that has seen the stream open can
    // already rely on this flag.
    watching = true;  // registered, then the stream is announced open
    writer->SendInitialMetadata();
    if (last != nullptr) {
      // Waits for the test's own context alone, then writes one 1 << 20 = 1048576-byte event and
      // returns OK, whether or not the call was cancelled.
      last->Done().Wait();
      v2::Event ev;
      ev.set_save_id(std::string(kLastEventBytes, 'x'));
      writer->Write(ev);
      return grpc::Status::OK;
    }
    if (stop != nullptr) {
      // Never looks at IsCancelled, so only the server's StopContext can end this wait.
      stop->Done().Wait();  // waits on our own context only
    } else {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    saw_cancel = true;
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> watching{false};
  std::atomic<bool> saw_cancel{false};
  const Context* stop = nullptr;
  // When set, WatchEvents waits for it, then sends one large event and ends well.
  const Context* last = nullptr;
  static constexpr size_t kLastEventBytes = 1 << 20;
};

// Polls `cond` until it holds or a generous bound passes.
bool WaitUntil(const std::function<bool()>& cond) {
  // The one-minute bound only keeps a broken condition from hanging the suite; the loop rechecks
  // every 5 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX; the socket then lives at root_/run/vn.sock, as the stop tests
    // check.
    char tmpl[] = "/tmp/vn-rpc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VN_IPC_PATH", (root_ + "/run/vn.sock").c_str(), 1);
  }
  void TearDown() override {
    // Serve returns only after Stop, so the join must come after it. The server goes before the
    // listener its Serve used.
    if (server_) server_->Stop(std::chrono::milliseconds(0));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    listener_.reset();
    // RemoveAll returns an Error, so false means the directory was removed.
    EXPECT_FALSE(RemoveAll(root_));
  }

  void StartServing(v2::Varnel::Service* impl, PreDispatch hook = {}, std::vector<Interceptor> interceptors = {}) {
    auto l = ipc::Listen();
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    RpcServer::Options opts;
    opts.pre_dispatch = std::move(hook);
    opts.interceptors = std::move(interceptors);
    auto s = RpcServer::Start(impl, std::move(opts));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // Serve loops in Accept until Stop, hence its own thread; its result is kept for the tests to
    // check.
    serving_ = std::thread([this] { serve_err_ = server_->Serve(*listener_); });
  }

  std::unique_ptr<cli::VarnelClient> Client() {
    auto c = cli::DialVarnel();
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  std::string root_;
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<RpcServer> server_;
  std::thread serving_;
  Error serve_err_;
};

TEST_F(RpcServerTest, UnservedCallsAnswerUnimplemented) {
  TestServer impl;
  StartServing(&impl);
  auto client = Client();
  grpc::ClientContext ctx;
  v2::RotateLogsResponse resp;
  // TestServer does not override RotateLogs, so the default answers it, and that default attaches
  // no error detail.
  grpc::Status s = client->RotateLogs(&ctx, v2::RotateLogsRequest(), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "method RotateLogs not implemented");
  EXPECT_FALSE(protocol::ErrorDetailOf(s));
}

TEST_F(RpcServerTest, GrpcsOwnDefaultGetsTheMessageToo) {
  // The bare generated service answers UNIMPLEMENTED with an empty message; the dispatcher must
  // rewrite it into the named form.
  v2::Varnel::Service bare;
  StartServing(&bare);
  auto client = Client();
  grpc::ClientContext ctx;
  v2::Operation op;
  grpc::Status s = client->GetOperation(&ctx, v2::GetOperationRequest(), &op);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "method GetOperation not implemented");
}

TEST_F(RpcServerTest, ErrorDetailsRoundTrip) {
  TestServer impl;
  StartServing(&impl);
  auto client = Client();
  struct Case {
    int code;
    grpc::StatusCode status;
  };
  // Codes 1 and 3 to 10 map to distinct statuses, while 0, 2 and 42 all fall to INTERNAL. In every
  // case the detail still carries the raw code.
  for (Case c : {Case{1, grpc::StatusCode::UNAUTHENTICATED}, Case{3, grpc::StatusCode::NOT_FOUND},
                 Case{4, grpc::StatusCode::INVALID_ARGUMENT}, Case{5, grpc::StatusCode::ALREADY_EXISTS},
                 Case{6, grpc::StatusCode::RESOURCE_EXHAUSTED}, Case{7, grpc::StatusCode::UNAVAILABLE},
                 Case{8, grpc::StatusCode::INTERNAL}, Case{9, grpc::StatusCode::FAILED_PRECONDITION},
                 Case{10, grpc::StatusCode::UNIMPLEMENTED}, Case{0, grpc::StatusCode::INTERNAL},
                 Case{2, grpc::StatusCode::INTERNAL}, Case{42, grpc::StatusCode::INTERNAL}}) {
    grpc::ClientContext ctx;
    v2::GetOperationRequest req;
    req.set_op_id(std::to_string(c.code));
    v2::Operation op;
    grpc::Status s = client->GetOperation(&ctx, req, &op);
    EXPECT_EQ(s.error_code(), c.status) << c.code;
    EXPECT_EQ(s.error_message(), "failed " + std::to_string(c.code));
    auto detail = protocol::ErrorDetailOf(s);
    ASSERT_TRUE(detail) << c.code;
    EXPECT_EQ(detail->code, c.code);
    EXPECT_EQ(detail->message, "failed " + std::to_string(c.code));
  }
  grpc::ClientContext ctx;
  v2::GetOperationRequest req;
  req.set_op_id("plain");
  v2::Operation op;
  // A plain gRPC status without the protocol helper carries no detail.
  grpc::Status s = client->GetOperation(&ctx, req, &op);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "plain failure");
  EXPECT_FALSE(protocol::ErrorDetailOf(s));
}

TEST_F(RpcServerTest, PreDispatchHookCanRefuseACall) {
  TestServer impl;
  std::vector<std::pair<std::string, bool>> seen;
  std::mutex mu;
  StartServing(&impl, [&](grpc::ServerContext*, const CallInfo& call) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(call.full_method), call.server_streaming);
    // Only GetStatus passes; every other call is refused with AUTH_REQUIRED, which reaches the
    // client as UNAUTHENTICATED.
    if (call.full_method == "/vn.client.v2.Varnel/GetStatus") return grpc::Status::OK;
    return protocol::ErrorStatus(v2::ERROR_CODE_AUTH_REQUIRED, "authentication required");
  });
  auto client = Client();
  {
    grpc::ClientContext ctx;
    v2::GetStatusResponse resp;
    ASSERT_TRUE(client->GetStatus(&ctx, v2::GetStatusRequest(), &resp).ok());
    EXPECT_EQ(resp.version(), "test");
  }
  {
    grpc::ClientContext ctx;
    v2::Operation op;
    grpc::Status s = client->GetOperation(&ctx, v2::GetOperationRequest(), &op);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(protocol::ErrorDetailOf(s)->code, v2::ERROR_CODE_AUTH_REQUIRED);
  }
  {
    grpc::ClientContext ctx;
    auto stream = client->WatchEvents(&ctx, v2::WatchEventsRequest());
    v2::Event ev;
    // The stream is refused before the implementation runs, so no event arrives and Finish gives
    // the hook's status.
    EXPECT_FALSE(stream->Read(&ev));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  EXPECT_EQ(impl.calls, 1);  // only GetStatus reached the implementation
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (std::pair<std::string, bool>{"/vn.client.v2.Varnel/GetOperation", false}));
  EXPECT_EQ(seen[2], (std::pair<std::string, bool>{"/vn.client.v2.Varnel/WatchEvents", true}));
}

TEST_F(RpcServerTest, UndecodableRequestsNeverReachTheInterceptorsOrTheHook) {
  TestServer impl;
  std::atomic<int> hooked{0};
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  auto interceptor = [&](std::string name) -> Interceptor {
    // name is captured by value because each interceptor outlives the call that made it; note and
    // the shared state are captured by reference.
    return [&, name](grpc::ServerContext*, const CallInfo& call, const std::function<grpc::Status()>& next) {
      note(name + " " + std::string(call.full_method));
      grpc::Status s = next();
      note(name + " done");
      return s;
    };
  };
  StartServing(
      &impl,
      [&](grpc::ServerContext*, const CallInfo&) {
        hooked++;
        note("hook");
        return grpc::Status::OK;
      },
      {interceptor("outer"), interceptor("inner")});
  auto channel = ipc::Dial();
  ASSERT_TRUE(channel);
  grpc::GenericStub stub(*channel);
  auto call = [&](std::string bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer req(&slice, 1), resp;
    grpc::ClientContext ctx;
    std::promise<grpc::Status> done;
    // The generic stub sends raw bytes, which lets the test send a request that a typed stub could
    // never build.
    stub.UnaryCall(&ctx, "/vn.client.v2.Varnel/GetStatus", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status s) { done.set_value(s); });
    return done.get_future().get();
  };
  EXPECT_FALSE(call(std::string("\xff\xff\xff", 3)).ok());  // a truncated varint key
  EXPECT_EQ(hooked, 0);
  EXPECT_EQ(impl.calls, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_TRUE(call("").ok());  // zero bytes are an empty request
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(impl.calls, 1);
  std::lock_guard lock(mu);
  // Interceptors nest outermost first, and the hook runs last, right before the implementation.
  // Unwinding then reports inner before outer.
  EXPECT_EQ(order, (std::vector<std::string>{"outer /vn.client.v2.Varnel/GetStatus", "inner /vn.client.v2.Varnel/GetStatus",
                                             "hook", "inner done", "outer done"}));
}

TEST_F(RpcServerTest, RelativeSocketPathEndToEnd) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative path then resolves inside the temporary directory. The old directory is restored
  // before the status is checked, so a failed EXPECT leaves later tests in the right place.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::setenv("VN_IPC_PATH", "rel/vn.sock", 1);
  TestServer impl;
  StartServing(&impl);
  auto client = Client();
  ASSERT_TRUE(client);
  grpc::ClientContext ctx;
  v2::GetStatusResponse resp;
  grpc::Status s = client->GetStatus(&ctx, v2::GetStatusRequest(), &resp);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.version(), "test");
}

TEST_F(RpcServerTest, ForcedStopEndsAWaitingStream) {
  TestServer impl;
  StartServing(&impl);
  auto client = Client();
  grpc::ClientContext ctx;
  // Returns once the stream is open, which is why watching can be checked at once.
  auto stream = cli::OpenEventStream(*client, &ctx);
  EXPECT_TRUE(impl.watching);  // open means the service registered the watcher
  // After 50 ms gRPC cancels the call, and the handler's IsCancelled polling ends it. Stop returns
  // only after the handler has returned, so saw_cancel is already set.
  server_->Stop(std::chrono::milliseconds(50));
  EXPECT_TRUE(impl.saw_cancel);
  v2::Event ev;
  EXPECT_FALSE(stream->Read(&ev));
  EXPECT_FALSE(stream->Finish().ok());
  serving_.join();
  EXPECT_FALSE(serve_err_) << serve_err_.Text();
  // Stopping closes the listener, and with it the socket file.
  EXPECT_FALSE(Exists(root_ + "/run/vn.sock"));
}

TEST_F(RpcServerTest, AGracefulStopDoesNotWaitForIdleConnections) {
  TestServer impl;
  StartServing(&impl);
  auto client = Client();  // connected, with one call answered, and kept open
  grpc::ClientContext ctx;
  v2::GetStatusResponse resp;
  // One answered call leaves an idle connection open. With a two-minute grace, the stop must still
  // finish well inside one minute, because no call is running.
  client->GetStatus(&ctx, v2::GetStatusRequest(), &resp);
  const auto start = std::chrono::steady_clock::now();
  server_->Stop(std::chrono::minutes(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1)) << "the stop waited out its grace";
  serving_.join();
  EXPECT_FALSE(serve_err_) << serve_err_.Text();
}

// The stop begins while a stream still sends its last event, larger than the socket holds: the
// client reads all of it and the OK status, with no broken connection on the way.
TEST_F(RpcServerTest, AGracefulStopLetsAStreamEndWithItsLastEventAndStatus) {
  TestServer impl;
  auto [last, send_last] = WithCancel(Background());
  impl.last = &last;
  StartServing(&impl);
  auto client = Client();
  grpc::ClientContext ctx;
  auto stream = cli::OpenEventStream(*client, &ctx);
  ASSERT_TRUE(impl.watching);
  // Stop blocks until the stream's handler returns, so it runs on its own thread while the test
  // reads.
  std::thread stopper([this] { server_->Stop(std::chrono::minutes(1)); });
  // The socket file disappears when Stop closes the listener, which is how the test knows the stop
  // has begun.
  ASSERT_TRUE(WaitUntil([&] { return !Exists(root_ + "/run/vn.sock"); }));  // the stop has begun
  // The large event is released only after the stop has begun, so it is sent during the stop.
  send_last();
  v2::Event ev;
  ASSERT_TRUE(stream->Read(&ev));
  EXPECT_EQ(ev.save_id().size(), TestServer::kLastEventBytes);
  EXPECT_FALSE(stream->Read(&ev));
  grpc::Status fin = stream->Finish();
  // An OK status shows the client read the whole event and the status without the connection
  // breaking.
  EXPECT_TRUE(fin.ok()) << fin.error_code() << " " << fin.error_message();
  stopper.join();
}

// gRPC shuts itself down when its last user goes, and that shutdown joins its own threads, one of
// which polls in slices of up to 10 s once a large write had to wait for its reader: the end of a
// server that had just streamed a large event would wait for that slice.
TEST_F(RpcServerTest, TheEndOfTheLastServerLeavesGrpcRunning) {
  TestServer impl;
  StartServing(&impl);
  server_->Stop(std::chrono::milliseconds(0));
  serving_.join();
  server_.reset();
  // grpc_init was called once and never undone, so destroying the last server leaves gRPC
  // initialised.
  EXPECT_TRUE(grpc_is_initialized());
}

TEST_F(RpcServerTest, StopContextWakesHandlersAtTheDeadline) {
  TestServer impl;
  StartServing(&impl);
  // Set before the stream opens, so the handler takes the StopContext wait instead of polling for
  // cancellation.
  impl.stop = &server_->StopContext();
  auto client = Client();
  grpc::ClientContext ctx;
  auto stream = cli::OpenEventStream(*client, &ctx);
  ASSERT_TRUE(impl.watching);
  EXPECT_FALSE(server_->StopContext().IsDone());
  // The handler waits only on StopContext, which the stop cancels once the 20 ms grace has run
  // out; Stop returns after the handler returns.
  server_->Stop(std::chrono::milliseconds(20));
  EXPECT_TRUE(server_->StopContext().IsDone());
  EXPECT_TRUE(impl.saw_cancel);
  v2::Event ev;
  EXPECT_FALSE(stream->Read(&ev));
}

}  // namespace
}  // namespace vn::rpc
