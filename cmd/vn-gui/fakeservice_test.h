// A fake Varnel service on a temporary socket, and a window that records what the app asks of it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "platform/ipc/ipc.h"
#include "protocol/status.h"
#include "rpc/server.h"
#include "vn/client/v2/vn.grpc.pb.h"
#include "window.h"

namespace vn::gui::testing {

namespace v2 = client::v2;

// Serves a few calls and records their requests; WatchEvents streams what Push hands it and ends
// the stream on EndStream, or right after opening it while end_streams_at_once is set.
class FakeVarnel : public rpc::UnimplementedVarnelServer {
 public:
  // Returns the same version and game count every time; status_calls lets a test count the calls.
  grpc::Status GetStatus(grpc::ServerContext*, const v2::GetStatusRequest*, v2::GetStatusResponse* r) override {
    status_calls++;
    r->set_version("9.9.9");
    r->set_monitored_game_count(2);
    return grpc::Status::OK;
  }
  grpc::Status GetAuthStatus(grpc::ServerContext*, const v2::GetAuthStatusRequest*,
                             v2::GetAuthStatusResponse* r) override {
    auth_calls++;
    r->mutable_auth_state()->set_logged_in(false);
    return grpc::Status::OK;
  }
  // Only the password "right" succeeds. Any other password fails with an AUTH_REQUIRED error
  // status, which exercises the ErrorDetail path of wrapAppError.
  grpc::Status Login(grpc::ServerContext*, const v2::LoginRequest* req, v2::LoginResponse* r) override {
    if (req->password() != "right") return protocol::ErrorStatus(v2::ERROR_CODE_AUTH_REQUIRED, "bad password");
    r->mutable_auth_state()->set_logged_in(true);
    r->mutable_auth_state()->set_user_email(req->email());
    return grpc::Status::OK;
  }
  grpc::Status ListCatalogGames(grpc::ServerContext*, const v2::ListCatalogGamesRequest* req,
                                v2::ListCatalogGamesResponse*) override {
    Record(*req);
    return grpc::Status::OK;
  }
  grpc::Status RefreshSaveHistory(grpc::ServerContext*, const v2::RefreshSaveHistoryRequest* req,
                                  v2::RefreshSaveHistoryResponse*) override {
    Record(*req);
    return grpc::Status::OK;
  }
  grpc::Status RestoreSnapshot(grpc::ServerContext*, const v2::RestoreSnapshotRequest* req, v2::Operation* op) override {
    Record(*req);
    op->set_op_id("op-1");
    op->set_state(v2::OPERATION_STATE_QUEUED);
    return grpc::Status::OK;
  }
  grpc::Status MonitorGame(grpc::ServerContext*, const v2::MonitorGameRequest* req, v2::MonitorGameResponse* r) override {
    Record(*req);
    r->mutable_state()->set_game_id(req->game_id());
    return grpc::Status::OK;
  }
  grpc::Status GetMonitoredGame(grpc::ServerContext*, const v2::GetMonitoredGameRequest*,
                                v2::GetMonitoredGameResponse*) override {
    // Fails for every request, whatever game id it asks for.
    return protocol::ErrorStatus(v2::ERROR_CODE_NOT_FOUND, "game 5 is not monitored");
  }
  grpc::Status GetCatalogGame(grpc::ServerContext*, const v2::GetCatalogGameRequest* req,
                              v2::GetCatalogGameResponse* r) override {
    // Counted before the lock and even when no catalog is set; in that case the response has no
    // game.
    catalog_calls++;
    Record(*req);
    std::lock_guard lock(mu_);
    if (catalog_) *r->mutable_game() = *catalog_;
    return grpc::Status::OK;
  }
  grpc::Status ListLocationProposals(grpc::ServerContext*, const v2::ListLocationProposalsRequest*,
                                     v2::ListLocationProposalsResponse* r) override {
    std::lock_guard lock(mu_);
    *r = proposals_;
    return grpc::Status::OK;
  }
  // Held while hold_proposals is set, until ReleaseProposals or the call is cancelled.
  grpc::Status ListLayoutProposals(grpc::ServerContext* ctx, const v2::ListLayoutProposalsRequest*,
                                   v2::ListLayoutProposalsResponse*) override {
    std::unique_lock lock(mu_);
    // proposals_held lets a test see that a call is parked here before it releases it or cancels
    // it.
    proposals_held++;
    while (hold_proposals && !ctx->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    proposals_held--;
    return grpc::Status::OK;
  }
  // Clears the hold under mu_, so a waiting call sees the change on its next wake-up.
  void ReleaseProposals() {
    std::lock_guard lock(mu_);
    hold_proposals = false;
    cv_.notify_all();
  }
  grpc::Status ListMonitoredGames(grpc::ServerContext*, const v2::ListMonitoredGamesRequest*,
                                  v2::ListMonitoredGamesResponse* r) override {
    r->add_games()->set_game_id(42);
    return grpc::Status::OK;
  }
  grpc::Status WatchEvents(grpc::ServerContext* ctx, const v2::WatchEventsRequest*,
                           grpc::ServerWriter<v2::Event>* writer) override {
    // Counted before the client can see the stream open: a test reads the count once it does.
    streams++;
    // Sending headers at once lets the client see the channel ready and count the stream as open
    // before any event.
    writer->SendInitialMetadata();
    // Returns without taking mu_, so this path never waits on Push or EndStream.
    if (end_streams_at_once) return grpc::Status::OK;
    std::unique_lock lock(mu_);
    // A snapshot of the end counter, so EndStream ends only streams open at the time; a stream
    // opened later starts from the new count.
    uint64_t my_end = end_count_;
    while (!ctx->IsCancelled()) {
      if (end_count_ != my_end) return grpc::Status::OK;
      if (!events_.empty()) {
        v2::Event ev = events_.front();
        events_.pop_front();
        // mu_ is released during Write so Push and EndStream are not held up by a slow client.
        lock.unlock();
        writer->Write(ev);
        lock.lock();
        continue;
      }
      // Cancellation sends no notify, so waits are capped at 10 ms to poll for it.
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return grpc::Status::OK;
  }

  void Push(const v2::Event& ev) {
    std::lock_guard lock(mu_);
    // Queued events are shared; whichever stream is waiting takes each one, and events pushed
    // while no stream is open wait for the next stream.
    events_.push_back(ev);
    cv_.notify_all();
  }
  void EndStream() {
    std::lock_guard lock(mu_);
    // A counter rather than a flag, so every stream open at the time ends, even if several are.
    end_count_++;
    cv_.notify_all();
  }
  void SetCatalog(const v2::CatalogGameDetail& d) {
    std::lock_guard lock(mu_);
    catalog_ = d;
  }
  void SetProposals(const v2::ListLocationProposalsResponse& p) {
    std::lock_guard lock(mu_);
    proposals_ = p;
  }
  // The requests received so far, in order, as "<type>: <text form>".
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  template <typename M>
  std::vector<M> RequestsOf() {
    std::lock_guard lock(mu_);
    std::vector<M> out;
    // raw_ is matched by full name, including the package, so only messages of exactly type M are
    // parsed back.
    for (const auto& [name, bytes] : raw_) {
      if (name == M::descriptor()->full_name()) {
        M m;
        m.ParseFromString(bytes);
        out.push_back(m);
      }
    }
    return out;
  }

  // Atomics, because server threads write these while the test thread reads them.
  std::atomic<int> status_calls{0};
  std::atomic<int> catalog_calls{0};
  std::atomic<int> auth_calls{0};
  std::atomic<int> streams{0};
  std::atomic<bool> end_streams_at_once{false};
  std::atomic<bool> hold_proposals{false};
  std::atomic<int> proposals_held{0};

 private:
  // Keeps both a readable line for Requests and the serialized bytes for RequestsOf.
  void Record(const google::protobuf::Message& m) {
    std::lock_guard lock(mu_);
    requests_.push_back(m.GetDescriptor()->name() + ": " + m.ShortDebugString());
    raw_.emplace_back(m.GetDescriptor()->full_name(), m.SerializeAsString());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<v2::Event> events_;
  uint64_t end_count_ = 0;
  std::optional<v2::CatalogGameDetail> catalog_;
  v2::ListLocationProposalsResponse proposals_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> raw_;
};

// Serves a FakeVarnel at VN_IPC_PATH (set by the caller) until Stop or destruction.
class FakeServer {
 public:
  explicit FakeServer(FakeVarnel* impl) {
    // Listen takes its path from VN_IPC_PATH, so the caller must set it first. Failures throw,
    // which aborts the test's SetUp.
    auto l = ipc::Listen();
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    auto s = rpc::RpcServer::Start(impl, {});
    if (!s) throw std::runtime_error(s.error().Text());
    server_ = std::move(*s);
    // A server that does not serve fails the calls of every test that uses it.
    serving_ = std::thread([this] { IgnoreError(server_->Serve(*listener_)); });
  }
  ~FakeServer() { Stop(); }
  // Stop is called before the join so Serve returns. The null and joinable checks make a second
  // Stop, such as the one in the destructor, do nothing.
  void Stop() {
    if (server_) server_->Stop(std::chrono::milliseconds(0));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    listener_.reset();
  }

 private:
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::thread serving_;
};

// Records page events; geometry is whatever the test sets.
class FakeWindow : public Window {
 public:
  void Emit(std::string_view name, std::optional<std::string> data) override {
    std::lock_guard lock(mu_);
    // Each event is recorded as "name data", or just "name" when there is no payload.
    emitted_.push_back(std::string(name) + (data ? " " + *data : ""));
    cv_.notify_all();
  }
  Geometry GetGeometry() override {
    std::lock_guard lock(mu_);
    return geometry;
  }
  void Move(int64_t x, int64_t y) override {
    std::lock_guard lock(mu_);
    moved.emplace_back(x, y);
  }
  void Present() override { presented++; }
  Result<std::string> PickFolder(const std::string&) override { return std::string(); }
  // Only the last function is kept; a test fires it by calling timer() itself.
  void StartTimer(int, std::function<void()> fn) override { timer = std::move(fn); }
  void StopTimer() override { timer = nullptr; }

  // Waits (bounded) until `n` events were emitted; returns them all.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Bounded at 20 s; on timeout it returns fewer than n events, so callers must check the count.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return emitted_.size() >= n; });
    return emitted_;
  }
  std::vector<std::string> Emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }

  Geometry geometry;
  std::vector<std::pair<int64_t, int64_t>> moved;
  std::atomic<int> presented{0};
  std::function<void()> timer;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> emitted_;
};

}  // namespace vn::gui::testing
