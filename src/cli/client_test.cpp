/*
 * Tests CallContext and OpenEventStream against a real RPC server listening on a socket in a
 * temporary directory. CountingServer counts the calls that reach it, so a test can show that a
 * cancelled call never arrives and that cancelling ends an open event stream.
 */
#include "cli/client.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/ipc/ipc.h"
#include "rpc/server.h"

namespace vn::cli {
namespace {

namespace v2 = client::v2;

// Each handled call increments calls. WatchEvents sends one auth-changed event, then waits until
// the client cancels.
class CountingServer : public rpc::UnimplementedVarnelServer {
 public:
  grpc::Status GetStatus(grpc::ServerContext*, const v2::GetStatusRequest*, v2::GetStatusResponse*) override {
    calls++;
    return grpc::Status::OK;
  }
  grpc::Status WatchEvents(grpc::ServerContext* ctx, const v2::WatchEventsRequest*,
                           grpc::ServerWriter<v2::Event>* writer) override {
    calls++;
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_AUTH_CHANGED);
    writer->Write(ev);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, and VN_IPC_PATH is set before Listen and the dial so both
    // use the socket inside it.
    char tmpl[] = "/tmp/vn-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VN_IPC_PATH", (root_ + "/run/vn.sock").c_str(), 1);
    auto l = ipc::Listen();
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    auto s = rpc::RpcServer::Start(&impl_, {});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    // A server that does not serve fails the dial and the calls of every test.
    serving_ = std::thread([this] { IgnoreError(server_->Serve(*listener_)); });
    auto c = DialVarnel();
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The client is dropped first, then the server stops with no grace period, the serving thread
    // is joined and the directory removed.
    client_.reset();
    if (server_) server_->Stop(std::chrono::milliseconds(0));
    if (serving_.joinable()) serving_.join();
    EXPECT_FALSE(RemoveAll(root_));
  }

  std::string root_;
  CountingServer impl_;
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::thread serving_;
  std::unique_ptr<VarnelClient> client_;
};

// A context cancelled before the call yields CANCELLED with no call counted, while a Background
// context reaches the service once.
TEST_F(ClientTest, CancelledContextNeverReachesTheService) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  CallContext call(ctx);
  v2::GetStatusResponse resp;
  grpc::Status s = client_->GetStatus(call, v2::GetStatusRequest(), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(impl_.calls, 0);

  CallContext plain(Background());
  EXPECT_TRUE(client_->GetStatus(plain, v2::GetStatusRequest(), &resp).ok());
  EXPECT_EQ(impl_.calls, 1);
}

TEST_F(ClientTest, CancellingEndsTheEventStream) {
  auto [ctx, cancel] = WithCancel(Background());
  CallContext call(ctx);
  // Returns once the service has registered the watcher; the first Read then gets the one event,
  // and cancelling makes the next Read fail with CANCELLED.
  auto stream = OpenEventStream(*client_, call);
  v2::Event ev;
  ASSERT_TRUE(stream->Read(&ev));
  EXPECT_EQ(ev.event_type(), v2::EVENT_TYPE_AUTH_CHANGED);
  cancel();
  EXPECT_FALSE(stream->Read(&ev));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace vn::cli
