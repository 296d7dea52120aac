// The service's RPC server: the Varnel calls with the login check, the operation registry, the
// event bus and the watchers. It reaches the rest of the service only through the interfaces
// below and the queues handed over at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rwmutex.h"
#include "base/timefmt.h"
#include "restapi/restapi.h"
#include "restore/restore.h"
#include "rpc/events.h"
#include "rpc/operations.h"
#include "rpc/validate.h"
#include "rpc/server.h"
#include "snapshot/records.h"
#include "vn/client/v2/vn.pb.h"

namespace vn {
struct Field;
}  // namespace vn

namespace vn::catalog {
class CatalogIface;
struct CatalogGame;
}  // namespace vn::catalog

namespace vn::ipc {
class Listener;
}  // namespace vn::ipc

namespace vn::rpc {

namespace v2 = client::v2;

class CallFrame;

// What the server needs of the authentication core. Errors are CodedErrors or backend kinds.
class CoreIface {
 public:
  struct AuthStatus {
    std::optional<v2::AuthState> state;  // none: the status could not be read
    bool signed_in = false;
    std::string monitoring_error;  // why monitoring is not running while signed in, if it is not
  };
  virtual ~CoreIface() = default;
  virtual Result<v2::AuthState> ConsumeLoginAction(const Context& ctx, const v2::ConsumeLoginActionRequest& req) = 0;
  virtual Result<v2::CreateLoginActionResponse> CreateLoginAction(const Context& ctx,
                                                                  const v2::CreateLoginActionRequest& req) = 0;
  virtual Result<AuthStatus> GetAuthStatus(const Context& ctx) = 0;
  // The status as the sign-in check decides on it: once a token refresh in flight has ended (or
  // ctx has). By default the same as GetAuthStatus.
  virtual Result<AuthStatus> WaitAuthStatus(const Context& ctx) { return GetAuthStatus(ctx); }
  virtual Result<v2::GetLoginActionResponse> GetLoginAction(const Context& ctx, const v2::GetLoginActionRequest& req) = 0;
  virtual Result<v2::AuthState> Login(const Context& ctx, const v2::LoginRequest& req) = 0;
  virtual Error Logout(const Context& ctx) = 0;
};

// What the server needs of the monitoring engine.
class MonitoringIface {
 public:
  virtual ~MonitoringIface() = default;
  virtual Result<v2::DeleteSaveHistoryItemResponse> DeleteSaveHistoryItem(const Context& ctx,
                                                                          const v2::DeleteSaveHistoryItemRequest& req) = 0;
  virtual Result<v2::GetLayoutStateResponse> GetLayoutState(const Context& ctx, const v2::GetLayoutStateRequest& req) = 0;
  virtual Result<v2::MonitoredGame> GetMonitoredGame(const Context& ctx, int64_t game_id) = 0;
  virtual Result<std::vector<v2::MonitoredGame>> ListMonitoredGames(const Context& ctx) = 0;
  virtual Result<v2::ListSaveHistoryResponse> ListSaveHistory(const Context& ctx, const v2::ListSaveHistoryRequest& req) = 0;
  virtual Result<v2::MonitorGameResponse> MonitorGame(const Context& ctx, const v2::MonitorGameRequest& req) = 0;
  virtual Result<v2::MonitoredGame> PauseGame(const Context& ctx, const v2::PauseGameRequest& req) = 0;
  virtual Error RefreshCatalog(const Context& ctx, std::optional<int64_t> game_id) = 0;
  virtual Result<v2::RefreshSaveHistoryResponse> RefreshSaveHistory(const Context& ctx,
                                                                    const v2::RefreshSaveHistoryRequest& req) = 0;
  virtual Result<std::string> ResolveDestinationForSave(int64_t game_id, const std::string& save_id) = 0;
  virtual Result<v2::MonitoredGame> ResumeGame(const Context& ctx, const v2::ResumeGameRequest& req) = 0;
  virtual Result<snapshot::SnapshotRequest> SnapshotRequest(int64_t game_id, const std::string& save_id) = 0;
  virtual Error StopGame(const Context& ctx, const v2::StopGameRequest& req) = 0;
  virtual void WarmCachesForCatalogGame(const catalog::CatalogGame& game) = 0;
  // Every folder and save path of a monitored game, whether the engine runs it or only the state
  // document holds it (a game it could not build yet, an engine not started). An error when that
  // cannot be told. By default, those of ListMonitoredGames.
  virtual Result<std::vector<GuardedPath>> ListGuardedPaths(const Context& ctx) {
    auto games = ListMonitoredGames(ctx);
    if (!games) return Fail(games.error());
    return GuardedPathsOf(*games);
  }
};

// The service's rotating log file.
class LogRotator {
 public:
  virtual ~LogRotator() = default;
  virtual std::string Path() = 0;
  // Returns the rotated file's path.
  virtual Result<std::string> Rotate(const std::function<Time()>& clock) = 0;
};

class LayoutProposalReader {
 public:
  virtual ~LayoutProposalReader() = default;
  virtual Result<std::vector<restapi::LayoutProposal>> ListLayoutProposals(const Context& ctx, int64_t game_id) = 0;
};

class LocationProposalReader {
 public:
  virtual ~LocationProposalReader() = default;
  virtual Result<std::vector<restapi::LocationProposal>> ListLocationProposals(const Context& ctx, int64_t game_id) = 0;
};

class Server final : public UnimplementedVarnelServer {
 public:
  using SnapshotQueue = Chan<snapshot::SnapshotRequest>;
  using RestoreQueue = Chan<restore::RestoreRequest>;
  using EventQueue = Chan<v2::Event>;

  // Collaborators may be null (the server then skips what needs them). `cat` must outlive the server.
  Server(CoreIface* core, MonitoringIface* mon, catalog::CatalogIface* cat, SnapshotQueue snap_reqs,
         RestoreQueue restore_reqs, EventQueue events);
  ~Server() override;

  void SetShutdownFunc(std::function<void(bool force)> fn) { shutdown_fn_ = std::move(fn); }
  void SetDraining(std::shared_ptr<std::atomic<bool>> flag) { draining_ = std::move(flag); }
  void SetBuildInfo(std::string version, std::string build_commit, std::string build_time) {
    version_ = std::move(version);
    build_commit_ = std::move(build_commit);
    build_time_ = std::move(build_time);
  }
  void SetAPIURL(std::string url) { api_url_ = std::move(url); }
  void SetLogRotator(LogRotator* rotator) { log_rotator_ = rotator; }
  void SetLayoutProposalReader(LayoutProposalReader* r) { proposals_ = r; }
  void SetLocationProposalReader(LocationProposalReader* r) { location_proposals_ = r; }
  void SetActiveAutoOpsProvider(std::function<std::vector<v2::Operation>()> fn) { auto_ops_fn_ = std::move(fn); }
  // The folder a restore destination may not be, nor lie above (the user's home by default).
  void SetHomeDir(std::string home) { home_ = std::move(home); }

  bool IsDraining() const;
  std::vector<v2::Operation> ListActiveOperations() const { return ops_.ListActive(); }
  std::optional<v2::Operation> LookupOperation(const std::string& op_id) const { return ops_.Get(op_id); }
  // Applies a manual operation's update to the registry (a terminal record is never replaced by
  // a non-terminal one); the event bridge calls it before offering the event to the bus.
  bool ApplyOperationUpdate(const v2::Operation& op) { return ops_.Update(op); }

  // The event-bus task: runs until `ctx` ends, then (once `producers_done` is done, when given)
  // relays what is still queued, fails active operations and ends the watchers.
  void RunEventBus(const Context& ctx, std::optional<Context> producers_done = std::nullopt);
  // Serves `listener` until the server stops: when `ctx` ends (after the event bus has ended),
  // gracefully, forcibly after 5 seconds.
  void Serve(const Context& ctx, ipc::Listener& listener);
  // How long a graceful stop may take before it is forced (tests shorten it).
  void SetStopGrace(std::chrono::milliseconds grace) { stop_grace_ = grace; }

  // Offers `event` to the bus queue without waiting; dropped silently when full.
  void EmitEvent(const v2::Event& event);
  grpc::Status FailBusy(const v2::Operation& op, const std::string& message);

  // The login check of unary calls, keyed on the full method name.
  grpc::Status CheckAuth(grpc::ServerContext* ctx, const CallInfo& call);

#define VN_DECLARE_CALL(Name, Req, Resp) \
  grpc::Status Name(grpc::ServerContext* ctx, const v2::Req* req, v2::Resp* resp) override;
  VN_VARNEL_UNARY_CALLS(VN_DECLARE_CALL)
#undef VN_DECLARE_CALL
  grpc::Status WatchEvents(grpc::ServerContext* ctx, const v2::WatchEventsRequest* req,
                           grpc::ServerWriter<v2::Event>* writer) override;

 private:
  // Ends a call's context while the call is watched; forgets the call when it goes.
  class CallCancel {
   public:
    CallCancel(CancelFunc cancel, std::function<void()> forget) : cancel_(std::move(cancel)), forget_(std::move(forget)) {}
    CallCancel(CallCancel&& o) noexcept
        : cancel_(std::exchange(o.cancel_, nullptr)), forget_(std::exchange(o.forget_, nullptr)) {}
    CallCancel& operator=(CallCancel&&) = delete;
    ~CallCancel() {
      if (forget_) forget_();
      if (cancel_) cancel_();
    }
    void operator()() const { cancel_(); }

   private:
    CancelFunc cancel_;
    std::function<void()> forget_;
  };
  class CallWatch;

  // The context handed to collaborators: ends when the call's deadline passes, when the client
  // cancels the call or goes away, when the call ends, or when the server is stopped forcibly.
  std::pair<Context, CallCancel> CallContext(grpc::ServerContext* ctx) const;
  // Runs a unary call's body in `frame` (rpc/call_frame.h): the entry line with `entry`, the body
  // (given the call's context when it takes a `const Context&`), then the answer to its Reply.
  template <typename Body>
  grpc::Status Unary(grpc::ServerContext* sctx, const CallFrame& frame, std::vector<Field> entry, Body&& body);
  // The same for a body that writes the entry line itself (frame.Enter), once it knows its fields.
  template <typename Body>
  grpc::Status Unary(grpc::ServerContext* sctx, const CallFrame& frame, Body&& body);
  grpc::Status ResolveRestoreTarget(const Context& ctx, const v2::RestoreSnapshotRequest& req, std::string* coord_save,
                                    std::string* destination);

  CoreIface* core_;
  MonitoringIface* mon_;
  catalog::CatalogIface* cat_;
  SnapshotQueue snap_reqs_;
  RestoreQueue restore_reqs_;
  EventQueue events_;
  SubscriberRegistry subs_;
  OperationRegistry ops_;
  std::chrono::steady_clock::time_point start_;
  std::function<void(bool)> shutdown_fn_;
  std::shared_ptr<std::atomic<bool>> draining_;
  std::string version_, build_commit_, build_time_, api_url_;
  LogRotator* log_rotator_ = nullptr;
  LayoutProposalReader* proposals_ = nullptr;
  LocationProposalReader* location_proposals_ = nullptr;
  std::function<std::vector<v2::Operation>()> auto_ops_fn_;
  std::string home_;
  std::chrono::milliseconds stop_grace_{5000};

  mutable RWMutex bus_mu_;
  std::optional<Context> bus_exited_;  // guarded by bus_mu_; done when the event-bus task has ended

  std::unique_ptr<CallWatch> call_watch_;
  mutable std::mutex stop_mu_;
  Context stop_ctx_;  // guarded by stop_mu_: the serving frame's forced-stop context
};

// The calls that need no signed-in user (full method names).
bool IsAuthExempt(std::string_view full_method);

}  // namespace vn::rpc
