// The unary transport against the real RPC server on a real socket, side by side with the RPC
// runtime's client where both can make the call.
#include "cli/unary.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "cli/client.h"
#include "protocol/status.h"
#include "rpc/server.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::cli {
namespace {

namespace v2 = client::v2;
using grpc::StatusCode;
using namespace std::chrono_literals;

class ScriptedServer : public rpc::UnimplementedVarnelServer {
 public:
  grpc::Status GetStatus(grpc::ServerContext*, const v2::GetStatusRequest*, v2::GetStatusResponse* out) override {
    calls++;
    out->set_version("1.2.3");
    return status;
  }
  grpc::Status ListCatalogGames(grpc::ServerContext*, const v2::ListCatalogGamesRequest*,
                                v2::ListCatalogGamesResponse* out) override {
    for (int i = 0; i < catalog_games; ++i) {
      auto* g = out->add_games();
      g->set_game_id(i);
      g->set_game_name(std::string(1000, 'a' + i % 26));
    }
    return grpc::Status();
  }
  // Waits for the client to give up.
  grpc::Status GetOperation(grpc::ServerContext* ctx, const v2::GetOperationRequest*, v2::Operation*) override {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
    saw_cancel = true;
    return grpc::Status(StatusCode::CANCELLED, "cancelled");
  }

  grpc::Status status;  // GetStatus answers with it
  int catalog_games = 0;
  std::atomic<int> calls{0};
  std::atomic<bool> saw_cancel{false};
};

class UnaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VN_IPC_PATH", dir_ / "run/vn.sock");
    StartServer();
    auto conn = UnaryConn::Dial();
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
  }
  void TearDown() override { StopServer(); }

  void StartServer() {
    auto l = ipc::Listen();
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    auto s = rpc::RpcServer::Start(&impl_, {});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void StopServer() {
    if (server_) server_->Stop(0ms);
    if (serving_.joinable()) serving_.join();
    server_.reset();
    listener_.reset();
  }

  grpc::Status GetStatus(const Context& ctx, v2::GetStatusResponse* out) {
    return UnaryVarnelClient(conn_).GetStatus(ctx, v2::GetStatusRequest(), out);
  }

  testutil::TempDir dir_{"vn-unary"};
  testutil::ScopedEnv env_;
  ScriptedServer impl_;
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::thread serving_;
  std::shared_ptr<UnaryConn> conn_;
};

TEST_F(UnaryTest, StatusesReadAsTheRuntimeReadsThem) {
  auto runtime = DialVarnel();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  const std::vector<grpc::Status> statuses = {
      grpc::Status(),
      protocol::ErrorStatus(v2::ERROR_CODE_NOT_FOUND, "no game \"x\": 100% gone\n\tnaïve ✓"),
      protocol::ErrorStatus(v2::ERROR_CODE_AUTH_REQUIRED, "authentication required"),
      grpc::Status(StatusCode::UNAVAILABLE, "backend away"),
      grpc::Status(StatusCode::PERMISSION_DENIED, ""),
      grpc::Status(StatusCode::INTERNAL, "with raw details", std::string("\0\xff\x01 bytes", 9)),
  };
  for (const auto& want : statuses) {
    SCOPED_TRACE(want.error_message());
    impl_.status = want;
    v2::GetStatusResponse ours;
    grpc::Status got = GetStatus(Background(), &ours);
    v2::GetStatusResponse theirs;
    CallContext call(Background());
    grpc::Status runtime_got = (*runtime)->GetStatus(call, v2::GetStatusRequest(), &theirs);
    EXPECT_EQ(got.error_code(), want.error_code());
    EXPECT_EQ(got.error_message(), want.error_message());
    EXPECT_EQ(got.error_details(), want.error_details());
    EXPECT_EQ(got.error_code(), runtime_got.error_code());
    EXPECT_EQ(got.error_message(), runtime_got.error_message());
    EXPECT_EQ(got.error_details(), runtime_got.error_details());
    // A failed call leaves no half-read reply behind.
    EXPECT_EQ(ours.version(), want.ok() ? "1.2.3" : "");
  }

  v2::RotateLogsResponse rotated;
  grpc::Status st = UnaryVarnelClient(conn_).RotateLogs(Background(), v2::RotateLogsRequest(), &rotated);
  EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method RotateLogs not implemented");
}

TEST_F(UnaryTest, LargeRepliesUpToTheRuntimesLimit) {
  UnaryVarnelClient client(conn_);
  v2::ListCatalogGamesResponse list;
  impl_.catalog_games = 3000;  // about 3 MB: many flow-control windows
  grpc::Status st = client.ListCatalogGames(Background(), v2::ListCatalogGamesRequest(), &list);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(list.games_size(), 3000);
  EXPECT_EQ(list.games(2999).game_name(), std::string(1000, 'a' + 2999 % 26));

  impl_.catalog_games = 5000;
  st = client.ListCatalogGames(Background(), v2::ListCatalogGamesRequest(), &list);
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(list.games_size(), 0);
  v2::GetStatusResponse status;
  EXPECT_TRUE(GetStatus(Background(), &status).ok());  // the connection still serves
}

TEST_F(UnaryTest, TheContextEndsTheCallOnTheService) {
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  v2::GetStatusResponse status;
  grpc::Status st = GetStatus(cancelled, &status);
  EXPECT_EQ(st.error_code(), StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "context canceled");
  EXPECT_EQ(impl_.calls, 0);

  // A connection that is up already: the deadline is the call's own, not spent on dialling the
  // service. It leaves the call seconds to reach the service, which never sees one that ended first.
  ASSERT_TRUE(GetStatus(Background(), &status).ok());
  auto [ctx, stop] = WithTimeout(Background(), 2s);
  v2::Operation op;
  st = UnaryVarnelClient(conn_).GetOperation(ctx, v2::GetOperationRequest(), &op);
  EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "context deadline exceeded");
  for (int i = 0; i < 1000 && !impl_.saw_cancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(impl_.saw_cancel);
  EXPECT_TRUE(GetStatus(Background(), &status).ok());
  EXPECT_EQ(impl_.calls, 2);
}

TEST_F(UnaryTest, RedialsAfterTheServiceWentAway) {
  v2::GetStatusResponse status;
  ASSERT_TRUE(GetStatus(Background(), &status).ok());
  StopServer();
  // As the runtime's reconnect reports it: the text that tells a client the service is not running.
  grpc::Status st = GetStatus(Background(), &status);
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "ipc: dial \"" + dir_ / "run/vn.sock" + "\": no such file or directory");
  StartServer();
  EXPECT_TRUE(GetStatus(Background(), &status).ok());
  EXPECT_EQ(impl_.calls, 2);
}

TEST_F(UnaryTest, DialChecksThePeer) {
  ipc::DialOptions stranger;
  stranger.peer_uid = [](int fd) -> Result<uid_t> { return *ipc::PeerUid(fd) + 1; };
  auto conn = UnaryConn::Dial(stranger);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ipc::ErrForeignPeer)) << conn.error().Text();
  EXPECT_EQ(impl_.calls, 0);
}

// Peers that speak no HTTP/2: one that never answers, one that hangs up.
TEST_F(UnaryTest, SilentAndClosingPeers) {
  StopServer();
  auto l = ipc::Listen();
  ASSERT_TRUE(l) << l.error().Text();
  auto conn = UnaryConn::Dial();  // the connection waits in the backlog, never accepted
  ASSERT_TRUE(conn) << conn.error().Text();
  UnaryVarnelClient client(std::move(*conn));
  auto [ctx, stop] = WithTimeout(Background(), 100ms);
  v2::GetStatusResponse status;
  EXPECT_EQ(client.GetStatus(ctx, v2::GetStatusRequest(), &status).error_code(), StatusCode::DEADLINE_EXCEEDED);

  std::thread peer([&] {
    auto silent = (*l)->Accept();  // accepted in turn, and closed with the other one
    auto closing = (*l)->Accept();
    char buf[256];
    if (closing) (void)::read(closing->get(), buf, sizeof buf);  // the call has begun: hang up
  });
  auto closing = UnaryConn::Dial();
  ASSERT_TRUE(closing) << closing.error().Text();
  auto [bounded, stop_bounded] = WithTimeout(Background(), 30s);
  grpc::Status st = UnaryVarnelClient(std::move(*closing)).GetStatus(bounded, v2::GetStatusRequest(), &status);
  peer.join();
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(st.error_message().starts_with("connection to vn-service lost")) << st.error_message();
}

// A peer that breaks the protocol (here: its first frame is not its settings) ends the call at
// once, not at the deadline.
TEST_F(UnaryTest, APeerThatBreaksTheProtocolEndsTheCall) {
  StopServer();
  auto l = ipc::Listen();
  ASSERT_TRUE(l) << l.error().Text();
  std::thread peer([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    char buf[256];
    (void)::read(c->get(), buf, sizeof buf);
    const std::string ping("\0\0\x08\x06\0\0\0\0\0" "12345678", 17);  // a PING where SETTINGS must come
    (void)!::write(c->get(), ping.data(), ping.size());
    pollfd p{c->get(), POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(c->get(), buf, sizeof buf) > 0) {
    }
  });
  auto conn = UnaryConn::Dial();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto [bounded, stop_bounded] = WithTimeout(Background(), 30s);
  v2::GetStatusResponse status;
  grpc::Status st = UnaryVarnelClient(std::move(*conn)).GetStatus(bounded, v2::GetStatusRequest(), &status);
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << st.error_message();
  peer.join();
}

}  // namespace
}  // namespace vn::cli
