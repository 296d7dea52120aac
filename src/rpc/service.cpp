/*
 * Serves the client API over gRPC. Each unary handler runs through Unary, which logs the call's
 * entry and result through a CallFrame and, when the body wants one, gives it a Context derived
 * from the running server's stop context and the client's deadline. Serve installs CheckAuth as an
 * interceptor, so any non-exempt unary call is refused unless core_ reports a logged-in state.
 * Handlers put events on events_ without blocking; RunEventBus relays them to subs_, dropping
 * operation updates that ops_ calls stale, and WatchEvents streams each subscriber's events to its
 * client. Snapshot and restore calls register an operation in ops_ and hand the work to a queue;
 * when that queue is full, the operation ends FAILED with BUSY. On shutdown Serve waits for the
 * event bus to finish before a graceful stop bounded by stop_grace_, while CallWatch ends the
 * contexts of calls whose clients have gone.
 */
#include "rpc/service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/task.h"
#include "base/json.h"
#include "protocol/enums.h"
#include "protocol/fill.h"
#include "catalog/catalog.h"
#include "openapi/codec.h"
#include "restapi/restapi.h"
#include "rpc/call_frame.h"
#include "rpc/errors.h"
#include "rpc/savepath.h"
#include "rpc/validate.h"

namespace vn::rpc {

namespace {

constexpr std::string_view kPrefix = "/vn.client.v2.Varnel/";

// Full method paths that CheckAuth passes without a login: service control, status, and every step
// of the login flow itself, which has to be reachable before anyone is signed in.
const std::unordered_set<std::string_view>& AuthExemptMethods() {
  // A function-local static, built once on first use; C++ makes that first initialization
  // thread-safe, so concurrent interceptors can share it.
  static const std::unordered_set<std::string_view> kSet = {
      "/vn.client.v2.Varnel/Shutdown",          "/vn.client.v2.Varnel/RotateLogs",
      "/vn.client.v2.Varnel/GetStatus",         "/vn.client.v2.Varnel/Login",
      "/vn.client.v2.Varnel/GetAuthStatus",     "/vn.client.v2.Varnel/CreateLoginAction",
      "/vn.client.v2.Varnel/GetLoginAction",    "/vn.client.v2.Varnel/ConsumeLoginAction",
  };
  return kSet;
}

// A plain gRPC INTERNAL status built from the text alone, used when a handler finds one of its
// collaborators absent.
grpc::Status BareInternal(const std::string& message) { return grpc::Status(grpc::StatusCode::INTERNAL, message); }

// A collaborator the call needs was never handed over.
grpc::Status NotConfigured(std::string_view what) { return BareInternal(std::string(what) + " not configured"); }

// Turns a protocol enum into its text through protocol::EnumString, for log fields such as
// monitoring_state or status.
template <typename E>
std::string Name(E value) {
  return protocol::EnumString(value);
}

// The whole auth state is copied into the event; Logout passes a default AuthState, so subscribers
// get an event whose state is empty.
v2::Event AuthChangedEvent(const v2::AuthState& state) {
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_AUTH_CHANGED);
  *ev.mutable_auth_state() = state;
  return ev;
}

// game_id is set both on the event and inside the copied game, matching the removal event StopGame
// builds, which also carries it at the top level.
v2::Event GameUpdatedEvent(const v2::MonitoredGame& game) {
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_MONITORED_GAME_UPDATED);
  ev.set_game_id(game.game_id());
  *ev.mutable_monitored_game() = game;
  return ev;
}

// Adapts a gRPC stream writer to the EventSender that DrainSubscriber writes to; it does not own
// the writer, which must outlive it.
class WriterSender final : public EventSender {
 public:
  explicit WriterSender(grpc::ServerWriter<v2::Event>* w) : w_(w) {}
  // gRPC's Write returns false once the stream can take no more, and that false is passed up so
  // the drain can stop.
  bool Send(const v2::Event& event) override { return w_->Write(event); }

 private:
  grpc::ServerWriter<v2::Event>* w_;
};

}  // namespace

// An exact match on the full path, so "/vn.client.v2.Varnel/Login" is exempt while any path
// missing from the set, or with another prefix, is not.
bool IsAuthExempt(std::string_view full_method) { return AuthExemptMethods().contains(full_method); }

// Synchronous gRPC gives a handler no notice when its client cancels the call or hangs up, so the
// calls in progress are looked at every 100 ms and the context of a cancelled one is ended.
class Server::CallWatch {
 public:
  // The polling thread starts as soon as the object is built and runs Loop until the destructor
  // stops it.
  CallWatch() : task_(Go("rpc-call-watch", [this] { Loop(); })) {}
  // Setting stopping_ under the lock and then notifying wakes Loop from either of its waits; Join
  // makes sure the thread is gone before the members it uses are destroyed.
  ~CallWatch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    task_.Join();
  }

  // Ids start at 1 and only grow, so an id is never reused and a late Remove cannot drop a newer
  // call.
  uint64_t Add(grpc::ServerContext* call, CancelFunc cancel) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      // The cancel function is stored so Loop can run it later; the caller keeps its own copy for
      // the normal end of the call.
      calls_.emplace(next_, Entry{call, std::move(cancel)});
      id = next_++;
    }
    // Wakes Loop if it is idling because calls_ was empty.
    cv_.notify_all();
    return id;
  }
  // Once it returns, the call is not looked at again.
  void Remove(uint64_t id) {
    // Erasing an id that Loop has already dropped after a cancellation does nothing, so Remove is
    // fine to call in either order.
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

 private:
  // call is only dereferenced while its entry sits in calls_, so each Add must be matched by a
  // Remove before that ServerContext goes away.
  struct Entry {
    grpc::ServerContext* call;
    CancelFunc cancel;
  };

  // Runs on task_'s thread for the whole life of the object and holds mu_ except while it runs
  // cancel functions.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Idle while no call runs; then a look every 100 ms.
      cv_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      // wait_for with a predicate returns true only when stopping_ is set; a 100 ms timeout
      // returns false and leads to a scan, so a cancelled call is noticed at most about 100 ms
      // later.
      if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; })) return;
      std::vector<CancelFunc> cancelled;
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.call->IsCancelled()) {
          // The entry is erased as soon as its cancellation is found, so each call's cancel runs
          // at most once from here.
          cancelled.push_back(std::move(it->second.cancel));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      // Outside the lock: what a context's end sets off must not wait for a call that is leaving.
      lock.unlock();
      for (const auto& cancel : cancelled) cancel();
      // The lock is taken again before the loop's next wait, which needs it held.
      lock.lock();
    }
  }

  // Guards stopping_, next_ and calls_; cv_ is signalled on Add and on stop.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> calls_;
  // Declared last, so mu_, cv_ and calls_ already exist when the constructor starts the thread,
  // and they are destroyed only after the destructor has joined it.
  Task task_;
};

Server::Server(CoreIface* core, MonitoringIface* mon, catalog::CatalogIface* cat, SnapshotQueue snap_reqs,
               RestoreQueue restore_reqs, EventQueue events)
    : core_(core),
      mon_(mon),
      cat_(cat),
      snap_reqs_(std::move(snap_reqs)),
      restore_reqs_(std::move(restore_reqs)),
      events_(std::move(events)),
      start_(std::chrono::steady_clock::now()),
      home_(OsGetenv("HOME")),
      call_watch_(std::make_unique<CallWatch>()) {}

Server::~Server() = default;

// Draining is false when no flag has been handed over; otherwise it reads the shared atomic each
// time.
bool Server::IsDraining() const { return draining_ && draining_->load(); }

// TrySend does not block; when the queue cannot take the event it is dropped and the call still
// answers normally.
void Server::EmitEvent(const v2::Event& event) { (void)events_.TrySend(event); }

// Every call context descends from stop_ctx_, so ending the server's stop context ends every call
// running in it.
std::pair<Context, Server::CallCancel> Server::CallContext(grpc::ServerContext* ctx) const {
  Context parent;
  {
    // stop_ctx_ is set by Serve while handlers may already read it, so the copy is taken under
    // stop_mu_.
    std::lock_guard lock(stop_mu_);
    parent = stop_ctx_;
  }
  // With no ServerContext the call gets a plain cancellable child of the stop context and no
  // client watch.
  std::pair<Context, CancelFunc> made = WithCancel(parent);
  if (ctx != nullptr) {
    const auto deadline = ctx->deadline();
    const auto now = std::chrono::system_clock::now();
    // gRPC reports "no deadline" as a time far in the future, so only a deadline under a year away
    // counts; for a client deadline 5 s ahead, deadline - now is 5 s, added to
    // steady_clock::now(), giving a steady-clock deadline 5 s out.
    if (deadline < now + std::chrono::hours(24 * 365)) {
      // Replaces the plain cancellable pair, so the context ends at the deadline as well as on
      // cancel or server stop.
      made = WithDeadline(parent, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now));
    }
  }
  std::function<void()> forget;
  if (ctx != nullptr) {
    // Registers the same cancel function with CallWatch, so the context also ends when the client
    // cancels or disconnects.
    const uint64_t id = call_watch_->Add(ctx, made.second);
    // Captures the raw CallWatch pointer and the id; call_watch_ is owned by the Server, which
    // must outlive the call.
    forget = [watch = call_watch_.get(), id] { watch->Remove(id); };
  }
  // Returns the context with one handle that both cancels it and removes the CallWatch entry.
  return {std::move(made.first), CallCancel(std::move(made.second), std::move(forget))};
}

// Server-streaming calls, exempt methods, and every call when core_ is absent pass unchecked;
// everything else needs a logged-in state.
grpc::Status Server::CheckAuth(grpc::ServerContext* ctx, const CallInfo& call) {
  if (call.server_streaming || IsAuthExempt(call.full_method) || core_ == nullptr) return grpc::Status::OK;
  auto [cctx, cancel] = CallContext(ctx);
  // A token refresh in flight is waited for (within the call's deadline): it may end either way.
  auto st = core_->WaitAuthStatus(cctx);
  // The context is released right after the wait, whether it ended in a result or an error.
  cancel();
  // An error from the wait, a missing state, or logged_in false all give AUTH_REQUIRED, so a
  // refresh that fails or runs past the deadline refuses the call.
  if (!st || !st->state || !st->state->logged_in()) {
    return ToStatusError(v2::ERROR_CODE_AUTH_REQUIRED, "authentication required");
  }
  return grpc::Status::OK;
}

// ---- the frame of unary calls ----

template <typename Body>
grpc::Status Server::Unary(grpc::ServerContext* sctx, const CallFrame& frame, std::vector<Field> entry, Body&& body) {
  // The entry fields are logged before the body runs, so a call that fails still has its entry
  // line.
  frame.Enter(std::move(entry));
  return Unary(sctx, frame, std::forward<Body>(body));
}

template <typename Body>
grpc::Status Server::Unary(grpc::ServerContext* sctx, const CallFrame& frame, Body&& body) {
  // Chosen at compile time: a body that takes a Context gets one from CallContext and so is
  // watched by CallWatch; a body that takes nothing never touches either.
  if constexpr (std::is_invocable_v<Body&, const Context&>) {
    auto [ctx, cancel] = CallContext(sctx);
    // The CallCancel stays alive until Finish has turned the body's Reply into the call's status.
    return frame.Finish(body(ctx));
  } else {
    return frame.Finish(body());
  }
}

// ---- event bus and serving ----

void Server::RunEventBus(const Context& ctx, std::optional<Context> producers_done) {
  // exited ends when this function returns, by any path, through Closer; Serve's stop watcher
  // waits on it so the server stops only after the bus is done.
  auto [exited, close_exited] = WithCancel(Background());
  {
    std::unique_lock lock(bus_mu_);
    // Published under bus_mu_, which the stop watcher reads with a shared lock.
    bus_exited_ = exited;
  }
  struct Closer {
    CancelFunc fn;
    ~Closer() { fn(); }
  } closer{close_exited};
  // Every relayed event goes through relay, both in the main loop and in the final drain, so the
  // same stale filter applies to both.
  auto relay = [&](const v2::Event& ev) {
    // A stale update of a registered operation would show it going back: it is not relayed.
    if (ev.event_type() == v2::EVENT_TYPE_OPERATION_UPDATED && ev.has_operation() &&
        ops_.Apply(ev.operation()) == OperationRegistry::UpdateOutcome::kStale) {
      return;
    }
    subs_.Broadcast(ev);
  };
  for (;;) {
    // Recv gives no event when ctx ends or the queue is closed.
    auto ev = events_.Recv(ctx);
    if (!ev) {
      // A closed queue alone does not end the bus: it still waits for ctx, so the shutdown steps
      // below run at the same point either way.
      if (!ctx.IsDone()) ctx.Done().Wait();  // a closed queue: wait for the end all the same
      break;
    }
    relay(*ev);
  }
  // The producers may have recorded an outcome in the registry whose event is still queued:
  // once they are done, what they queued goes out before the remaining operations are failed.
  if (producers_done) producers_done->Done().Wait();
  while (auto ev = events_.TryRecv()) relay(*ev);
  // Operations still active after the drain are failed and subscribers are told, before their
  // streams are closed.
  ops_.FailAll(subs_);
  // Closing all subscribers is the last step, so every watcher gets its final events before its
  // stream ends.
  subs_.CloseAll();
}

// Returns only after the RPC server has stopped serving and the stop watcher thread has been
// joined.
void Server::Serve(const Context& ctx, ipc::Listener& listener) {
  RpcServer::Options opts;
  // The interceptor runs before each handler; a refused check answers the call without calling
  // next.
  opts.interceptors.push_back(
      [this](grpc::ServerContext* sctx, const CallInfo& call, const std::function<grpc::Status()>& next) {
        if (grpc::Status s = CheckAuth(sctx, call); !s.ok()) return s;
        return next();
      });
  // If the server cannot start, the failure is logged and stop_ctx_ is left as it was.
  auto started = RpcServer::Start(this, std::move(opts));
  if (!started) {
    Log().Error("rpc: gRPC server exited unexpectedly", {Err(started.error())});
    return;
  }
  std::unique_ptr<RpcServer> srv = std::move(*started);
  {
    std::lock_guard lock(stop_mu_);
    // From here on, new call contexts and WatchEvents streams end when this server stops.
    stop_ctx_ = srv->StopContext();
  }
  // wake ends when ctx ends or when wake_fn is called after Serve returns, so the watcher thread
  // always leaves its wait.
  auto [wake, wake_fn] = WithCancel(ctx);
  // Shared with the watcher thread, which may outlive this frame's view of the flag only until
  // Join.
  auto served = std::make_shared<std::atomic<bool>>(false);
  Task watcher = Go("rpc-stop-watcher", [this, wake = wake, served, raw = srv.get()] {
    wake.Done().Wait();
    // served is true only when serving returned while ctx was still live; then there is nothing to
    // stop.
    if (served->load()) return;  // serving ended on its own
    std::optional<Context> bus;
    {
      std::shared_lock lock(bus_mu_);
      bus = bus_exited_;
    }
    // By then every active operation has failed and every watcher has had its last events.
    if (bus) bus->Done().Wait();
    auto [stopped, close_stopped] = WithCancel(Background());
    // Stop runs on its own thread so this one can bound the wait with stop_grace_.
    Task stopper = Go("rpc-graceful-stop", [raw, grace = stop_grace_, close_stopped = close_stopped] {
      raw->Stop(grace);
      close_stopped();
    });
    // WaitFor returns false when stop_grace_ passes first; the warning is only logged, and Join
    // still waits for Stop to return.
    if (!stopped.Done().WaitFor(stop_grace_)) Log().Warn("rpc: graceful stop timed out; forcing");
    stopper.Join();
  });
  Error err = srv->Serve(listener);
  if (err) Log().Error("rpc: gRPC server exited unexpectedly", {Err(err)});
  // Set before wake_fn, so the watcher sees it once woken; when ctx has already ended it stays
  // false and the full stop sequence runs.
  if (!ctx.IsDone()) served->store(true);
  wake_fn();
  watcher.Join();
}

// ---- service, status and authentication calls ----

grpc::Status Server::Shutdown(grpc::ServerContext* sctx, const v2::ShutdownRequest* req, v2::ShutdownResponse*) {
  // shutdown_fn_ is optional; when unset the call still answers OK and echoes force.
  return Unary(sctx, CallFrame("Shutdown"), {F("force", req->force())}, [&]() -> Reply {
    if (shutdown_fn_) shutdown_fn_(req->force());
    return {F("force", req->force())};
  });
}

grpc::Status Server::RotateLogs(grpc::ServerContext* sctx, const v2::RotateLogsRequest*, v2::RotateLogsResponse* resp) {
  return Unary(sctx, CallFrame("RotateLogs"), {}, [&]() -> Reply {
    // Answered as INTERNAL "log rotator not configured".
    if (log_rotator_ == nullptr) return NotConfigured("log rotator");
    // The rotator is given a clock function rather than a time, so it reads the time itself.
    auto rotated = log_rotator_->Rotate([] { return Time::Now(); });
    if (!rotated) {
      Log().Error("rpc: RotateLogs failed", {Err(rotated.error())});
      // The rotator's own error becomes the call's answer after being logged.
      return rotated.error();
    }
    // Logs the path of the newly opened file, which is where later log lines go.
    Log().Info("log file opened", {F("log_file", log_rotator_->Path())});
    resp->set_rotated_path(*rotated);
    return {F("rotated_path", resp->rotated_path())};
  });
}

grpc::Status Server::GetStatus(grpc::ServerContext* sctx, const v2::GetStatusRequest*, v2::GetStatusResponse* resp) {
  // core_ and mon_ are both optional; a missing one leaves its fields at their defaults instead of
  // failing the call.
  return Unary(sctx, CallFrame("GetStatus"), {}, [&](const Context& ctx) -> Reply {
    bool signed_in = false;
    if (core_ != nullptr) {
      auto st = core_->GetAuthStatus(ctx);
      if (!st) return st.error();
      if (st->state) *resp->mutable_auth_state() = *st->state;
      signed_in = st->signed_in;
      resp->set_monitoring_error(st->monitoring_error);
    }
    size_t monitored = 0;
    if (mon_ != nullptr) {
      auto games = mon_->ListMonitoredGames(ctx);
      if (!games) return games.error();
      monitored = games->size();
    }
    // Operations from the registry come first, then those reported by auto_ops_fn_ when it is set.
    for (auto& op : ops_.ListActive()) *resp->add_active_operations() = std::move(op);
    if (auto_ops_fn_) {
      for (auto& op : auto_ops_fn_()) *resp->add_active_operations() = std::move(op);
    }
    resp->set_version(version_);
    resp->set_build_commit(build_commit_);
    resp->set_build_time(build_time_);
    // Uptime is measured on the steady clock from construction, so wall-clock changes do not
    // affect it.
    resp->set_uptime_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count());
    resp->set_monitored_game_count(static_cast<int32_t>(monitored));
    // is_online follows signed_in from the status, not the auth state's logged_in flag.
    resp->set_is_online(signed_in);
    resp->set_is_draining(IsDraining());
    resp->set_api_url(api_url_);
    return {F("monitored_count", monitored), F("is_online", signed_in), F("is_draining", resp->is_draining()),
            F("active_ops", resp->active_operations_size())};
  });
}

grpc::Status Server::Login(grpc::ServerContext* sctx, const v2::LoginRequest* req, v2::LoginResponse* resp) {
  return Unary(sctx, CallFrame("Login"), {F("user_email", req->email())}, [&](const Context& ctx) -> Reply {
    // Validation runs inside the body, so an invalid login still gets its entry and result lines.
    if (grpc::Status s = ValidateLoginRequest(req); !s.ok()) return s;
    if (core_ == nullptr) return NotConfigured("authentication core");
    auto state = core_->Login(ctx, *req);
    if (!state) return state.error();
    // The event is emitted before the response is filled, from a copy of the state that is then
    // moved into the response.
    EmitEvent(AuthChangedEvent(*state));
    *resp->mutable_auth_state() = std::move(*state);
    return {F("user_email", resp->auth_state().user_email()), F("logged_in", resp->auth_state().logged_in())};
  });
}

grpc::Status Server::Logout(grpc::ServerContext* sctx, const v2::LogoutRequest*, v2::LogoutResponse*) {
  return Unary(sctx, CallFrame("Logout"), {}, [&](const Context& ctx) -> Reply {
    // Without core_, Logout still succeeds and still announces an empty auth state.
    if (core_ != nullptr) {
      if (Error err = core_->Logout(ctx)) return err;
    }
    EmitEvent(AuthChangedEvent(v2::AuthState()));
    return {};
  });
}

grpc::Status Server::GetAuthStatus(grpc::ServerContext* sctx, const v2::GetAuthStatusRequest*,
                                   v2::GetAuthStatusResponse* resp) {
  return Unary(sctx, CallFrame("GetAuthStatus"), {}, [&](const Context& ctx) -> Reply {
    // Answered as INTERNAL "authentication core not configured".
    if (core_ == nullptr) return NotConfigured("authentication core");
    auto st = core_->GetAuthStatus(ctx);
    if (!st) return st.error();
    if (st->state) *resp->mutable_auth_state() = *st->state;
    return {F("logged_in", resp->auth_state().logged_in())};
  });
}

grpc::Status Server::CreateLoginAction(grpc::ServerContext* sctx, const v2::CreateLoginActionRequest* req,
                                       v2::CreateLoginActionResponse* resp) {
  return Unary(sctx, CallFrame("CreateLoginAction"), {}, [&](const Context& ctx) -> Reply {
    if (core_ == nullptr) return NotConfigured("authentication core");
    // The whole response comes from core_; only expires_in is logged.
    auto r = core_->CreateLoginAction(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    return {F("expires_in", resp->expires_in())};
  });
}

grpc::Status Server::GetLoginAction(grpc::ServerContext* sctx, const v2::GetLoginActionRequest* req,
                                    v2::GetLoginActionResponse* resp) {
  return Unary(sctx, CallFrame("GetLoginAction"), {}, [&](const Context& ctx) -> Reply {
    if (grpc::Status s = ValidateGetLoginActionRequest(req); !s.ok()) return s;
    if (core_ == nullptr) return NotConfigured("authentication core");
    auto r = core_->GetLoginAction(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    return {F("status", Name(resp->status()))};
  });
}

grpc::Status Server::ConsumeLoginAction(grpc::ServerContext* sctx, const v2::ConsumeLoginActionRequest* req,
                                        v2::ConsumeLoginActionResponse* resp) {
  return Unary(sctx, CallFrame("ConsumeLoginAction"), {}, [&](const Context& ctx) -> Reply {
    if (grpc::Status s = ValidateConsumeLoginActionRequest(req); !s.ok()) return s;
    if (core_ == nullptr) return NotConfigured("authentication core");
    auto state = core_->ConsumeLoginAction(ctx, *req);
    if (!state) return state.error();
    // A consumed login action changes the auth state just as Login does, so the same event goes
    // out.
    EmitEvent(AuthChangedEvent(*state));
    *resp->mutable_auth_state() = std::move(*state);
    return {F("user_email", resp->auth_state().user_email()), F("logged_in", resp->auth_state().logged_in())};
  });
}

// ---- monitoring, snapshot and restore calls ----

grpc::Status Server::MonitorGame(grpc::ServerContext* sctx, const v2::MonitorGameRequest* req,
                                 v2::MonitorGameResponse* resp) {
  // Unlike Login, validation here runs before Unary, so an invalid request answers without any
  // call-frame log lines.
  if (grpc::Status s = ValidateMonitorGameRequest(req); !s.ok()) return s;
  // Only whether the spec holds a location or a layout is logged, not the spec itself.
  const std::vector<Field> entry = {F("game_id", req->game_id()), F("has_location_spec", req->spec().has_location()),
                                    F("has_layout_spec", req->spec().has_layout())};
  return Unary(sctx, CallFrame("MonitorGame"), entry, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto r = mon_->MonitorGame(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    const auto& st = resp->state();
    return {F("game_id", st.game_id()), F("location_kind", st.location_kind()), F("layout_source", st.layout_source()),
            F("layout_id", st.layout_id()), F("layout_version", st.layout_version()),
            F("monitored_path", st.monitored_path())};
  });
}

// A registered operation whose work found no room in its queue: it ends FAILED with BUSY, and the
// call is answered with the same.
grpc::Status Server::FailBusy(const v2::Operation& op, const std::string& message) {
  // A fresh operation carrying only the identity fields of op; its stage is not copied.
  v2::Operation failed;
  failed.set_op_id(op.op_id());
  failed.set_kind(op.kind());
  failed.set_game_id(op.game_id());
  failed.set_save_id(op.save_id());
  failed.set_state(v2::OPERATION_STATE_FAILED);
  failed.mutable_error()->set_code(v2::ERROR_CODE_BUSY);
  failed.mutable_error()->set_message(message);
  // The registry is updated before the event goes out, so a GetOperation that follows the event
  // sees FAILED.
  ops_.Update(failed);
  EmitEvent(OperationUpdatedEvent(failed));
  return ToStatusError(v2::ERROR_CODE_BUSY, message);
}

grpc::Status Server::PauseGame(grpc::ServerContext* sctx, const v2::PauseGameRequest* req, v2::PauseGameResponse* resp) {
  if (grpc::Status s = ValidatePauseGameRequest(req); !s.ok()) return s;
  return Unary(sctx, CallFrame("PauseGame"), {F("game_id", req->game_id())}, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto game = mon_->PauseGame(ctx, *req);
    if (!game) return game.error();
    // Subscribers learn the paused state from the game monitoring returned, sent before the
    // response is filled.
    EmitEvent(GameUpdatedEvent(*game));
    *resp->mutable_game() = std::move(*game);
    return {F("game_id", resp->game().game_id()), F("monitoring_state", Name(resp->game().monitoring_state()))};
  });
}

grpc::Status Server::ResumeGame(grpc::ServerContext* sctx, const v2::ResumeGameRequest* req,
                                v2::ResumeGameResponse* resp) {
  if (grpc::Status s = ValidateResumeGameRequest(req); !s.ok()) return s;
  return Unary(sctx, CallFrame("ResumeGame"), {F("game_id", req->game_id())}, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto game = mon_->ResumeGame(ctx, *req);
    if (!game) return game.error();
    EmitEvent(GameUpdatedEvent(*game));
    *resp->mutable_game() = std::move(*game);
    return {F("game_id", resp->game().game_id()), F("monitoring_state", Name(resp->game().monitoring_state()))};
  });
}

grpc::Status Server::StopGame(grpc::ServerContext* sctx, const v2::StopGameRequest* req, v2::StopGameResponse*) {
  if (grpc::Status s = ValidateStopGameRequest(req); !s.ok()) return s;
  return Unary(sctx, CallFrame("StopGame"), {F("game_id", req->game_id())}, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    if (Error err = mon_->StopGame(ctx, *req)) return err;
    // The removal event carries the game id at the top level and in its removed payload.
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_MONITORED_GAME_REMOVED);
    ev.set_game_id(req->game_id());
    ev.mutable_removed()->set_game_id(req->game_id());
    EmitEvent(ev);
    return {F("game_id", req->game_id())};
  });
}

grpc::Status Server::ListMonitoredGames(grpc::ServerContext* sctx, const v2::ListMonitoredGamesRequest*,
                                        v2::ListMonitoredGamesResponse* resp) {
  return Unary(sctx, CallFrame("ListMonitoredGames"), {}, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    // The games are moved one by one into the response.
    auto games = mon_->ListMonitoredGames(ctx);
    if (!games) return games.error();
    for (auto& g : *games) *resp->add_games() = std::move(g);
    return {F("game_count", resp->games_size())};
  });
}

grpc::Status Server::GetMonitoredGame(grpc::ServerContext* sctx, const v2::GetMonitoredGameRequest* req,
                                      v2::GetMonitoredGameResponse* resp) {
  if (grpc::Status s = ValidateGetMonitoredGameRequest(req); !s.ok()) return s;
  return Unary(sctx, CallFrame("GetMonitoredGame"), {F("game_id", req->game_id())}, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto game = mon_->GetMonitoredGame(ctx, req->game_id());
    if (!game) return game.error();
    *resp->mutable_game() = std::move(*game);
    const auto& g = resp->game();
    return {F("game_id", g.game_id()), F("save_count", g.saves_size()),
            F("monitoring_state", Name(g.monitoring_state())), F("root_health", Name(g.root_health()))};
  });
}

grpc::Status Server::GetLayoutState(grpc::ServerContext* sctx, const v2::GetLayoutStateRequest* req,
                                    v2::GetLayoutStateResponse* resp) {
  if (grpc::Status s = ValidateGetLayoutStateRequest(req); !s.ok()) return s;
  return Unary(sctx, CallFrame("GetLayoutState"), {F("game_id", req->game_id())}, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto r = mon_->GetLayoutState(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    const auto& st = resp->state();
    return {F("game_id", req->game_id()), F("layout_source", st.layout_source()), F("layout_id", st.layout_id()),
            F("layout_version", st.layout_version()), F("status", Name(st.status()))};
  });
}

grpc::Status Server::CreateSnapshot(grpc::ServerContext* sctx, const v2::CreateSnapshotRequest* req,
                                    v2::Operation* resp) {
  // Checked first, so a draining service refuses new snapshots before validation or any log line.
  if (IsDraining()) return ToStatusError(v2::ERROR_CODE_BUSY, "service is shutting down");
  if (grpc::Status s = ValidateCreateSnapshotRequest(req); !s.ok()) return s;
  // The entry line carries the new operation's id: it is written once the save is known.
  const CallFrame frame("CreateSnapshot");
  return Unary(sctx, frame, [&]() -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    // Resolving the save comes first, so an unknown save fails without registering an operation or
    // emitting an event.
    auto request = mon_->SnapshotRequest(req->game_id(), req->save_id());
    if (!request) return request.error();
    // A new ULID per call; it is logged and registered only when this call registers the
    // operation.
    const std::string op_id = NewULID();
    frame.Enter({F("game_id", req->game_id()), F("save_id", req->save_id()), F("op_id", op_id)});
    v2::Operation op;
    op.set_op_id(op_id);
    op.set_kind(v2::OPERATION_KIND_SNAPSHOT);
    op.set_game_id(req->game_id());
    op.set_save_id(req->save_id());
    op.set_state(v2::OPERATION_STATE_QUEUED);
    op.set_stage(v2::OPERATION_STAGE_BUILDING);
    // When a manual snapshot is already active for the same save, that operation is returned and
    // nothing new is registered or queued.
    auto [current, registered] = ops_.GetOrRegisterActiveSnapshot(op);
    if (!registered) {
      Log().Info("rpc: CreateSnapshot coalesced into active manual op",
                 {F("op_id", current.op_id()), F("game_id", req->game_id()), F("save_id", req->save_id())});
      *resp = std::move(current);
      return grpc::Status::OK;  // joined: that line stands for the "ok" one
    }
    request->OpID = op_id;
    // Manual requests are forced and carry the op id, so the worker's updates name the registered
    // operation.
    request->Trigger = snapshot::TriggerManual;
    request->Force = true;
    // QUEUED is emitted before the send; if the queue is full, FailBusy emits FAILED next, so
    // subscribers see both in that order.
    EmitEvent(OperationUpdatedEvent(op));
    if (!snap_reqs_.TrySend(std::move(*request))) {
      return FailBusy(op, "snapshot request queue full");
    }
    *resp = std::move(op);
    return {F("op_id", op_id), F("game_id", resp->game_id()), F("save_id", resp->save_id()),
            F("state", Name(resp->state()))};
  });
}

// Chooses the coordinating save and the folder to restore into, by which target the request names.
grpc::Status Server::ResolveRestoreTarget(const Context& ctx, const v2::RestoreSnapshotRequest& req,
                                          std::string* coord_save, std::string* destination) {
  (void)ctx;
  // An explicit destination path is taken as given, with save_id as the coordinating save and no
  // monitoring lookup.
  if (req.target_case() == v2::RestoreSnapshotRequest::kDestinationPath) {
    *coord_save = req.save_id();
    *destination = req.destination_path();
    return grpc::Status::OK;
  }
  if (mon_ == nullptr) return BareInternal("monitoring not configured");
  // With target_save_id the other save is the coordinate; otherwise save_id is.
  const bool by_target = req.target_case() == v2::RestoreSnapshotRequest::kTargetSaveId;
  *coord_save = by_target ? req.target_save_id() : req.save_id();
  auto request = mon_->SnapshotRequest(req.game_id(), *coord_save);
  if (!request) {
    auto coded = FindCoded(request.error());
    // Only a NOT_FOUND for save_id itself falls back; with target_save_id, or any other error, the
    // mapped error is returned.
    if (by_target || !coded || coded->code != v2::ERROR_CODE_NOT_FOUND) return MapError(request.error());
    // A save known only from the cloud: restore where the engine would put it.
    auto dest = mon_->ResolveDestinationForSave(req.game_id(), *coord_save);
    if (!dest) return MapError(dest.error());
    *destination = *dest;
  } else {
    *destination = request->MonitoredLocation;
  }
  // An empty path from either lookup answers NOT_FOUND naming the save.
  if (destination->empty()) {
    return ToStatusError(v2::ERROR_CODE_NOT_FOUND, Sprintf("no monitored path for save %q", *coord_save));
  }
  return grpc::Status::OK;
}

grpc::Status Server::RestoreSnapshot(grpc::ServerContext* sctx, const v2::RestoreSnapshotRequest* req,
                                     v2::Operation* resp) {
  // As with snapshots, a draining service takes no new restores.
  if (IsDraining()) return ToStatusError(v2::ERROR_CODE_BUSY, "service is shutting down");
  // home_ is passed to the validator alongside the request.
  if (grpc::Status s = ValidateRestoreSnapshotRequest(req, home_); !s.ok()) return s;
  // The entry line carries the resolved save and the new operation's id.
  const CallFrame frame("RestoreSnapshot");
  return Unary(sctx, frame, [&](const Context& ctx) -> Reply {
    std::string coord_save, destination;
    if (grpc::Status s = ResolveRestoreTarget(ctx, *req, &coord_save, &destination); !s.ok()) return s;
    // Only the destination_path case runs the guarded-folder check below.
    const bool custom = req->target_case() == v2::RestoreSnapshotRequest::kDestinationPath;
    if (custom) {
      // A folder the user chose may hold a game's saves; when that cannot be told, it is not risked.
      auto guarded = mon_ != nullptr
                         ? mon_->ListGuardedPaths(ctx)
                         : Result<std::vector<GuardedPath>>(Fail(Error::New("monitoring not configured")));
      // If the guarded folders cannot be listed, or monitoring is absent, the custom destination
      // is refused with FAILED_PRECONDITION rather than allowed.
      if (!guarded) {
        return ToStatusError(v2::ERROR_CODE_FAILED_PRECONDITION,
                             Sprintf("destination_path %q cannot be checked against the monitored games' folders: %s; "
                                     "try again later",
                                     destination, guarded.error().Text()));
      }
      if (grpc::Status s = CheckCustomDestination(destination, *guarded); !s.ok()) return s;
    }
    // The snapshot the history entry holds, so the restore checks the archive's manifest against
    // it, and its size, the most the download may bring.
    std::string snapshot_id;
    int64_t archive_size = 0;
    // History lookup errors are ignored: snapshot_id stays empty and archive_size stays 0, and the
    // worker is left to check them.
    if (mon_ != nullptr) {
      v2::ListSaveHistoryRequest hreq;
      hreq.set_game_id(req->game_id());
      hreq.set_save_id(req->save_id());
      if (auto history = mon_->ListSaveHistory(ctx, hreq)) {
        for (const auto& entry : history->entries()) {
          // Entries are matched on history_id; if several match, the last one's values are kept.
          if (entry.history_id() != req->history_id()) continue;
          snapshot_id = entry.snapshot_id();
          archive_size = entry.archive_size_bytes();
        }
      }
    }
    const std::string op_id = NewULID();
    // The entry line is written only once the target is resolved, so it can log the coordinating
    // save.
    frame.Enter({F("game_id", req->game_id()), F("save_id", req->save_id()), F("coord_save_id", coord_save),
                 F("op_id", op_id), F("history_id", req->history_id())});
    v2::Operation op;
    op.set_op_id(op_id);
    op.set_kind(v2::OPERATION_KIND_RESTORE);
    op.set_game_id(req->game_id());
    op.set_save_id(coord_save);
    op.set_state(v2::OPERATION_STATE_QUEUED);
    op.set_stage(v2::OPERATION_STAGE_DOWNLOADING);
    // Unlike snapshots, restores are not coalesced: each call registers its own operation.
    ops_.Register(op);
    EmitEvent(OperationUpdatedEvent(op));
    restore::RestoreRequest rr;
    rr.OpID = op_id;
    rr.GameID = req->game_id();
    rr.SaveID = coord_save;
    rr.HistoryID = req->history_id();
    // The entry must be the source save's: known from the history cache here, else checked with the
    // backend by the worker before anything is downloaded.
    rr.HistorySaveID = req->save_id();
    rr.SnapshotID = snapshot_id;
    rr.DestinationPath = destination;
    rr.Force = req->force();
    rr.ArchiveSizeBytes = archive_size;
    // A custom folder and a restore into a different save are marked; a restore into the same save
    // keeps the request's default kind.
    if (custom) {
      rr.Kind = restore::DestinationKind::kCustom;
    } else if (coord_save != req->save_id()) {
      rr.Kind = restore::DestinationKind::kOtherSave;
    }
    // A full restore queue fails the registered operation as BUSY and answers the same.
    if (!restore_reqs_.TrySend(std::move(rr))) {
      return FailBusy(op, "restore queue full");
    }
    *resp = std::move(op);
    return {F("op_id", op_id), F("game_id", resp->game_id()), F("save_id", req->save_id()),
            F("coord_save_id", coord_save), F("history_id", req->history_id()), F("state", Name(resp->state()))};
  });
}

grpc::Status Server::GetOperation(grpc::ServerContext* sctx, const v2::GetOperationRequest* req, v2::Operation* resp) {
  if (grpc::Status s = ValidateGetOperationRequest(req); !s.ok()) return s;
  // Logged at debug level rather than the frame's usual level.
  const CallFrame frame("GetOperation", LogLevel::kDebug);
  return Unary(sctx, frame, {F("op_id", req->op_id())}, [&]() -> Reply {
    auto op = ops_.Get(req->op_id());
    // Only the registry is asked, so an id the registry does not hold answers NOT_FOUND.
    if (!op) return ToStatusError(v2::ERROR_CODE_NOT_FOUND, "operation not found");
    *resp = std::move(*op);
    return {F("op_id", resp->op_id()), F("state", Name(resp->state())), F("stage", Name(resp->stage()))};
  });
}

// ---- history and catalog calls ----

grpc::Status Server::ListSaveHistory(grpc::ServerContext* sctx, const v2::ListSaveHistoryRequest* req,
                                     v2::ListSaveHistoryResponse* resp) {
  if (grpc::Status s = ValidateListSaveHistoryRequest(req); !s.ok()) return s;
  const std::vector<Field> entry = {F("game_id", req->game_id()), F("save_id", req->save_id())};
  return Unary(sctx, CallFrame("ListSaveHistory"), entry, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto r = mon_->ListSaveHistory(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    // The request's ids are logged back with the number of entries returned.
    return {F("game_id", req->game_id()), F("save_id", req->save_id()), F("entry_count", resp->entries_size())};
  });
}

grpc::Status Server::RefreshSaveHistory(grpc::ServerContext* sctx, const v2::RefreshSaveHistoryRequest* req,
                                        v2::RefreshSaveHistoryResponse* resp) {
  if (grpc::Status s = ValidateRefreshSaveHistoryRequest(req); !s.ok()) return s;
  // No game id means a refresh of every game, logged as all = true.
  const bool all = !req->has_game_id();
  const std::vector<Field> entry = {F("all", all), F("game_id", req->game_id())};
  return Unary(sctx, CallFrame("RefreshSaveHistory"), entry, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto r = mon_->RefreshSaveHistory(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    // The result line repeats the entry fields.
    return entry;
  });
}

grpc::Status Server::RefreshCatalog(grpc::ServerContext* sctx, const v2::RefreshCatalogRequest* req,
                                    v2::RefreshCatalogResponse*) {
  if (grpc::Status s = ValidateRefreshCatalogRequest(req); !s.ok()) return s;
  const bool all = !req->has_game_id();
  const std::vector<Field> entry = {F("all", all), F("game_id", req->game_id())};
  return Unary(sctx, CallFrame("RefreshCatalog"), entry, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    std::optional<int64_t> game_id;
    // game_id stays empty for an all-games refresh, which monitoring takes as "every game".
    if (!all) game_id = req->game_id();
    if (Error err = mon_->RefreshCatalog(ctx, game_id)) return err;
    return entry;
  });
}

grpc::Status Server::DeleteSaveHistoryItem(grpc::ServerContext* sctx, const v2::DeleteSaveHistoryItemRequest* req,
                                           v2::DeleteSaveHistoryItemResponse* resp) {
  if (grpc::Status s = ValidateDeleteSaveHistoryItemRequest(req); !s.ok()) return s;
  const std::vector<Field> entry = {F("history_id", req->history_id())};
  return Unary(sctx, CallFrame("DeleteSaveHistoryItem"), entry, [&](const Context& ctx) -> Reply {
    if (mon_ == nullptr) return NotConfigured("monitoring");
    auto r = mon_->DeleteSaveHistoryItem(ctx, *req);
    if (!r) return r.error();
    *resp = std::move(*r);
    // The result line is the entry's history_id again.
    return entry;
  });
}

grpc::Status Server::ListLayoutProposals(grpc::ServerContext* sctx, const v2::ListLayoutProposalsRequest* req,
                                         v2::ListLayoutProposalsResponse* resp) {
  if (grpc::Status s = ValidateListLayoutProposalsRequest(req); !s.ok()) return s;
  const std::vector<Field> entry = {F("game_id", req->game_id())};
  return Unary(sctx, CallFrame("ListLayoutProposals"), entry, [&](const Context& ctx) -> Reply {
    // Answered as INTERNAL "layout proposal reader not configured".
    if (proposals_ == nullptr) return NotConfigured("layout proposal reader");
    auto list = proposals_->ListLayoutProposals(ctx, req->game_id());
    if (!list) return list.error();
    for (const auto& p : *list) {
      auto* out = resp->add_proposals();
      // Only the id and name of each proposal reach the response.
      out->set_id(p.ID);
      out->set_name(p.Name);
    }
    return {F("game_id", req->game_id()), F("count", resp->proposals_size())};
  });
}

// The backend's save-path union as the protocol carries it: `files` and `dirs` only as pattern
// texts. False when nothing applies (the protocol value is then absent).
static bool FillProposalPath(const RawJson& raw, v2::GameSaveLocationPath* out) {
  // A payload that does not decode, or is not a JSON object, gives false and the path is left
  // absent.
  auto decoded = raw.Decode();
  if (!decoded || !decoded->is_object()) return false;
  protocol::BackendSavePath path;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = decoded->find(key);
    // A key that is missing or holds a non-string value is treated as absent.
    if (it == decoded->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  path.file = text("file");
  path.dir = text("dir");
  path.files = text("files");
  path.dirs = text("dirs");
  // FillSavePath decides which of the four texts applies and whether anything is written.
  return protocol::FillSavePath(path, out);
}
grpc::Status Server::ListLocationProposals(grpc::ServerContext* sctx, const v2::ListLocationProposalsRequest* req,
                                           v2::ListLocationProposalsResponse* resp) {
  if (grpc::Status s = ValidateListLocationProposalsRequest(req); !s.ok()) return s;
  const std::vector<Field> entry = {F("game_id", req->game_id())};
  return Unary(sctx, CallFrame("ListLocationProposals"), entry, [&](const Context& ctx) -> Reply {
    if (location_proposals_ == nullptr) return NotConfigured("location proposal reader");
    auto list = location_proposals_->ListLocationProposals(ctx, req->game_id());
    if (!list) return list.error();
    for (const auto& p : *list) {
      auto* out = resp->add_proposals();
      out->set_id(p.ID);
      v2::GameSaveLocationPath path;
      // A proposal whose path does not fill is still listed, only without a path.
      if (FillProposalPath(p.Path, &path)) *out->mutable_path() = std::move(path);
      for (const auto& platform : p.Platform) out->add_platform(platform);
      // A missing debounce is sent as 0, narrowed to int32.
      out->set_debounce_seconds(static_cast<int32_t>(p.DebounceSeconds.value_or(0)));
      for (int64_t id : p.CompatibleLayoutIDs) out->add_compatible_layout_ids(id);
    }
    return {F("game_id", req->game_id()), F("count", resp->proposals_size())};
  });
}

// ---- catalog calls ----

namespace {

// Shared by summary and detail messages, which both expose these setters.
template <typename Out>
void FillSummaryFields(const catalog::CatalogGame& g, Out* out) {
  out->set_game_id(g.GameID);
  out->set_game_name(g.GameName);
  out->set_description(g.Description);
  out->set_debounce_seconds(static_cast<int32_t>(g.DebounceSeconds));
  for (const auto& v : g.Genres) out->add_genres(v);
  for (const auto& v : g.Tags) out->add_tags(v);
  for (const auto& v : g.Platforms) out->add_platforms(v);
  for (const auto& v : g.ReleasePlatforms) out->add_release_platforms(v);
  for (const auto& img : g.Images) {
    auto* o = out->add_images();
    o->set_url(img.Url);
    o->set_image_kind(img.ImageKind);
    // Width and height are set only when known, so an unknown size stays unset in the message.
    if (img.Width) o->set_width(static_cast<int32_t>(*img.Width));
    if (img.Height) o->set_height(static_cast<int32_t>(*img.Height));
  }
  for (const auto& svc : g.ExternalServices) {
    auto* o = out->add_external_services();
    o->set_service_name(svc.ServiceName);
    o->set_cloud_saves(svc.CloudSaves);
    // The integer and string id lists are optional and copied only when present.
    if (svc.IntIds) {
      for (int64_t id : *svc.IntIds) o->add_int_ids(id);
    }
    if (svc.StringIds) {
      for (const auto& id : *svc.StringIds) o->add_string_ids(id);
    }
  }
  // Optional scalar fields are set only when present, leaving the protocol values unset otherwise.
  if (g.ParentGameID) out->set_parent_game_id(*g.ParentGameID);
  out->set_deprecated(g.Deprecated);
  if (g.Developer) out->set_developer(*g.Developer);
  if (g.Publisher) out->set_publisher(*g.Publisher);
  if (g.ReleaseYear) out->set_release_year(static_cast<int32_t>(*g.ReleaseYear));
}

// A detail is the summary fields plus names, links, versions, install and save locations.
v2::CatalogGameDetail DetailOf(const catalog::CatalogGame& g) {
  v2::CatalogGameDetail out;
  FillSummaryFields(g, &out);
  for (const auto& v : g.AlternateNames) out.add_alternate_names(v);
  for (const auto& link : g.Links) {
    auto* o = out.add_links();
    o->set_url(link.Url);
    o->set_link_kind(link.LinkKind);
  }
  for (const auto& ver : g.Versions) {
    auto* o = out.add_versions();
    o->set_version(ver.Version);
    if (ver.Platform) {
      for (const auto& p : *ver.Platform) o->add_platform(p);
    }
    o->set_target_kind(ver.TargetKind);
    o->set_filename_match_kind(ver.FilenameMatchKind);
    o->set_filename_pattern_kind(ver.FilenamePatternKind);
    o->set_filename_pattern(ver.FilenamePattern);
    o->set_content_check_kind(ver.ContentCheckKind);
    // An absent contents pattern is sent as an empty string.
    o->set_contents_pattern(ver.ContentsPattern.value_or(""));
  }
  for (const auto& loc : g.InstallLocations) {
    auto* o = out.add_install_locations();
    v2::GameSaveLocationPath path;
    // Install locations use the same JSON-to-path fill as location proposals; one that does not
    // fill keeps no path.
    if (FillProposalPath(loc.Path, &path)) *o->mutable_path() = std::move(path);
    if (loc.Platform) {
      for (const auto& p : *loc.Platform) o->add_platform(p);
    }
    if (loc.ContentCheck) {
      auto* check = o->mutable_content_check();
      check->set_pattern(loc.ContentCheck->Pattern.value_or(""));
      if (loc.ContentCheck->Kind) check->set_kind(*loc.ContentCheck->Kind);
    }
  }
  // Save locations are turned into protocol roots, with the layout marshalled back to JSON, and
  // FillCommonSaveRoots writes them into the detail for this game id.
  std::vector<protocol::CatalogSaveLocation> roots;
  for (const auto& loc : g.SaveLocations) {
    protocol::CatalogSaveLocation r;
    r.path = BackendSavePathOf(loc.Path);
    r.save_layout_json = openapi::Marshal(loc.SaveLayout);
    r.layout_id = loc.SaveLayoutID;
    r.layout_version = loc.SaveLayoutVersion;
    r.location_id = loc.LocationID;
    r.layout_name = loc.SaveLayoutName;
    r.platforms = loc.Platform;
    roots.push_back(std::move(r));
  }
  protocol::FillCommonSaveRoots(g.GameID, roots, &out);
  return out;
}

// The catalog's own kinds, answered ahead of the usual mapping, in each call's order.
const ErrorKind kListCatalogKinds[] = {
    {&restapi::ErrAuthRequired, v2::ERROR_CODE_AUTH_REQUIRED},
    {&catalog::ErrNotFound, v2::ERROR_CODE_NOT_FOUND},
};
// Same two kinds as the list call, but not-found is matched before auth-required.
const ErrorKind kGetCatalogKinds[] = {
    {&catalog::ErrNotFound, v2::ERROR_CODE_NOT_FOUND},
    {&restapi::ErrAuthRequired, v2::ERROR_CODE_AUTH_REQUIRED},
};
// Mint answers auth, conflict and invalid-argument kinds ahead of the usual mapping.
const ErrorKind kMintKinds[] = {
    {&restapi::ErrAuthRequired, v2::ERROR_CODE_AUTH_REQUIRED},
    {&restapi::ErrConflict, v2::ERROR_CODE_CONFLICT},
    {&restapi::ErrInvalidArgument, v2::ERROR_CODE_INVALID_ARGUMENT},
};

}  // namespace

grpc::Status Server::ListCatalogGames(grpc::ServerContext* sctx, const v2::ListCatalogGamesRequest* req,
                                      v2::ListCatalogGamesResponse* resp) {
  // A null request is treated as an empty one: no name query and no external ids.
  v2::ListCatalogGamesRequest empty;
  if (req == nullptr) req = &empty;
  std::vector<catalog::ExternalIDPair> pairs;
  for (const auto& entry : req->external_ids()) {
    // Each entry must split into service and id, as in "<service>:<id>"; the first bad entry fails
    // the whole call before any logging.
    auto split = protocol::SplitExternalId(entry);
    if (!split) {
      return ToStatusError(v2::ERROR_CODE_INVALID_ARGUMENT,
                           Sprintf("invalid external_id %q: expected <service>:<id>", entry));
    }
    // The split parts are copied into owned strings for the catalog call.
    pairs.push_back({std::string(split->first), std::string(split->second)});
  }
  const std::vector<Field> entry = {F("name_query", req->name_query()),
                                    F("external_id_count", req->external_ids_size())};
  // The frame answers the listed catalog kinds first, in that order.
  const auto frame = CallFrame("ListCatalogGames").AnswerFirst(kListCatalogKinds);
  return Unary(sctx, frame, entry, [&](const Context& ctx) -> Reply {
    if (cat_ == nullptr) return NotConfigured("catalog");
    auto games = cat_->ListGames(ctx, req->name_query(), pairs);
    if (!games) return games.error();
    for (const auto& g : *games) FillSummaryFields(g, resp->add_games());
    return {F("game_count", resp->games_size())};
  });
}

grpc::Status Server::GetCatalogGame(grpc::ServerContext* sctx, const v2::GetCatalogGameRequest* req,
                                    v2::GetCatalogGameResponse* resp) {
  if (grpc::Status s = ValidateGetCatalogGameRequest(req); !s.ok()) return s;
  const auto frame = CallFrame("GetCatalogGame").AnswerFirst(kGetCatalogKinds);
  return Unary(sctx, frame, {F("game_id", req->game_id())}, [&](const Context& ctx) -> Reply {
    if (cat_ == nullptr) return NotConfigured("catalog");
    auto game = cat_->GetGame(ctx, req->game_id());
    if (!game) return game.error();
    // When monitoring is present, its caches are warmed from the fetched game before the detail is
    // built.
    if (mon_ != nullptr) mon_->WarmCachesForCatalogGame(*game);
    *resp->mutable_game() = DetailOf(*game);
    return {F("game_id", game->GameID), F("name", game->GameName)};
  });
}

grpc::Status Server::MintCatalogGameFromDiscovery(grpc::ServerContext* sctx,
                                                  const v2::MintCatalogGameFromDiscoveryRequest* req,
                                                  v2::MintCatalogGameFromDiscoveryResponse* resp) {
  // A null request is refused outright, before any logging.
  if (req == nullptr) return ToStatusError(v2::ERROR_CODE_INVALID_ARGUMENT, "request is required");
  const std::vector<Field> entry = {F("platform_kind", req->platform_kind()), F("name", req->name())};
  const auto frame = CallFrame("MintCatalogGameFromDiscovery").AnswerFirst(kMintKinds);
  return Unary(sctx, frame, entry, [&](const Context& ctx) -> Reply {
    if (cat_ == nullptr) return NotConfigured("catalog");
    // The request's fields are passed in the order MintFromDiscoveryInput declares them.
    catalog::MintFromDiscoveryInput in{req->platform_kind(), req->platform_id(), req->install_dir(), req->name(),
                                       req->description()};
    auto r = cat_->MintFromDiscovery(ctx, in);
    if (!r) return r.error();
    resp->set_game_id(r->GameID);
    resp->set_created(r->Created);
    return {F("game_id", r->GameID), F("created", r->Created)};
  });
}

// ---- the event stream ----

grpc::Status Server::WatchEvents(grpc::ServerContext* sctx, const v2::WatchEventsRequest*,
                                 grpc::ServerWriter<v2::Event>* writer) {
  Log().Debug("rpc: WatchEvents");
  // A new subscriber per stream, registered before headers are sent so no event relayed after this
  // point is missed.
  auto sub = std::make_shared<Subscriber>();
  auto reg = subs_.Add(sub);
  Log().Debug("rpc: WatchEvents subscriber registered", {F("subscriber_count", subs_.Len())});
  // Sending headers at once lets the client see the stream open even before any event arrives.
  writer->SendInitialMetadata();
  Context stop;
  {
    std::lock_guard lock(stop_mu_);
    // Read under stop_mu_, as Serve may be setting it.
    stop = stop_ctx_;
  }
  WriterSender sender(writer);
  // Drains until the subscriber is closed through reg.done, a write fails, the client cancels, or
  // the server's stop context ends.
  DrainSubscriber(*sub, sender, reg.done, [&] { return sctx->IsCancelled() || stop.IsDone(); });
  // The subscriber is removed by id however the drain ended, and the stream answers OK.
  subs_.Remove(reg.id);
  Log().Debug("rpc: WatchEvents subscriber removed", {F("subscriber_id", reg.id), F("subscriber_count", subs_.Len())});
  Log().Debug("rpc: WatchEvents ok");
  return grpc::Status::OK;
}

}  // namespace vn::rpc
