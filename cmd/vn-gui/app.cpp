/*
 * Holds the page-facing App: its start-up dial, window lifecycle hooks, preference and
 * window-state persistence, and dispatch of page method calls by name. OnStartup dials the service
 * and opens the ready_ gate whichever way the dial goes; page calls and background tasks wait on
 * that gate before they use the client. OnDomReady starts the 500 ms saver timer and, once
 * start-up succeeded, the event bridge, which runs as one of tasks_. OnShutdown and the destructor
 * both stop the saver and the bridge, cancel ctx_, reopen the gate and wait for every task, so no
 * task outlives `this`.
 */
#include "app.h"

#include <grpcpp/channel.h>

#include <nlohmann/json.hpp>

#include "apperror.h"
#include "args.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "eventbridge.h"
#include "methods.h"
#include "platform/autostart/autostart.h"

namespace vn::gui {

namespace {

// Forwards each call to the platform autostart functions; SetAutostart replaces it.
class RealAutostart : public Autostart {
 public:
  Error Disable() override { return autostart::Disable(); }
  Error Enable() override { return autostart::Enable(); }
  Result<bool> IsEnabled() override { return autostart::IsEnabled(); }
};

}  // namespace

// The constructor installs this one by default.
std::unique_ptr<Autostart> realAutostart() { return std::make_unique<RealAutostart>(); }

// The flag is set under the lock and waiters are woken after it is released; opening an open gate
// again only repeats the wake-up.
void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate returns at once on an open gate and absorbs spurious wake-ups.
  cv_.wait(lock, [&] { return open_; });
}

bool Gate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

App::App(std::string gui_state_path, std::optional<guistate::State> init_state)
    : guiStatePath_(std::move(gui_state_path)), initState_(std::move(init_state)), autostart_(realAutostart()) {
  // Every bound method's service call runs on ctx_, so cancelCtx_ ends them all at shutdown.
  std::tie(ctx_, cancelCtx_) = WithCancel(Background());
  // Only the four preference fields are taken from the loaded state; its geometry stays in
  // initState_.
  if (initState_) {
    prefs_.skipStopConfirm = initState_->SkipStopConfirm;
    prefs_.lastLoginEmail = initState_->LastLoginEmail;
    prefs_.steamUserID = initState_->SteamUserID;
    prefs_.autoContribute = initState_->AutoContribute;
  }
}

App::~App() {
  // The bridge pointer is copied out under mu_ so Stop runs without the lock held.
  std::shared_ptr<EventBridge> events;
  {
    std::lock_guard lock(mu_);
    events = events_;
  }
  if (events) events->Stop();
  cancelCtx_();
  // Tasks still waiting for the start-up gate end once it opens; they see the cancelled context.
  ready_.Open();
  tasks_.Wait();
}

void App::SetFolderPicker(std::function<Result<std::string>(const std::string&)> pick) {
  pickFolder_ = std::move(pick);
}

// The dial runs outside mu_ because it may block while a started service comes up.
void App::OnStartup() {
  auto conn = cli::DialService(dialOpts_);
  {
    std::lock_guard lock(mu_);
    if (!conn) {
      startupErr_ = ServiceUnavailable(conn.error());
    } else {
      conn_ = *conn;
      client_ = std::shared_ptr<cli::VarnelClient>(cli::NewVarnelClient(conn_));
    }
  }
  // Opened on failure too, so awaitStartup never hangs; its callers then see startupErr_.
  ready_.Open();
}

std::pair<std::shared_ptr<cli::VarnelClient>, Error> App::awaitStartup() {
  ready_.Wait();
  std::lock_guard lock(mu_);
  // Exactly one of the pair is set: the client on success, the error on failure.
  return {client_, startupErr_};
}

void App::startBridge(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<cli::VarnelClient> client) {
  // Called with mu_ held.
  Window* window = window_;
  // The window pointer is captured by value, and a null window makes every emit a no-op; an
  // injected clock wins over the real one.
  auto bridge = std::make_shared<EventBridge>(
      ctx_, std::move(conn), std::move(client),
      [window](std::string_view name, std::optional<std::string> data) {
        if (window) window->Emit(name, std::move(data));
      },
      clock_ ? *clock_ : RealClock());
  events_ = bridge;
  // Counted with the app's tasks: the shutdown ends it (its stream and its pauses end with the
  // app's context) and waits for it, so nothing of it runs on after, not even a read of the clock.
  tasks_.Go("event-bridge", [bridge] { bridge->Run(); });
}

void App::OnDomReady() {
  if (initState_ && !initState_->Maximized && window_) window_->Move(initState_->WindowX, initState_->WindowY);
  bool expected = false;
  // The exchange succeeds only on the first call, so a page reload starts no second timer.
  if (pollerStarted_.compare_exchange_strong(expected, true) && window_ && !saverStopped_) {
    window_->StartTimer(500, [this] { saverTick(); });
  }
  tasks_.Go("dom-ready", [this] {
    auto [client, err] = awaitStartup();
    if (err || !client) return;
    std::lock_guard lock(mu_);
    // A bridge may already exist, started by an earlier ready or by StartService, and none starts
    // after cancellation.
    if (events_ || ctx_.Err()) return;
    startBridge(conn_, client);
  });
}

void App::onSecondInstance() {
  tasks_.Go("second-instance", [this] {
    // Presents the window only after start-up and never once the app is shutting down.
    ready_.Wait();
    if (window_ && !ctx_.Err()) window_->Present();
  });
}

bool App::OnBeforeClose() {
  // The saver is stopped first so no tick writes after the final flush below.
  stopStateSaver();
  // The saver's writes are silent; so is its last one.
  IgnoreError(flushState());
  return false;
}

void App::OnShutdown() {
  stopStateSaver();
  // The saver's writes are silent; so is its last one.
  IgnoreError(flushState());
  std::shared_ptr<EventBridge> events;
  {
    std::lock_guard lock(mu_);
    events = events_;
    // Other holders, such as a running bridge, keep the channel alive until they release it.
    conn_.reset();  // the connection closes when its last user lets go
  }
  if (events) events->Stop();
  cancelCtx_();
  // Tasks still waiting for the start-up gate end once it opens; they see the cancelled context.
  ready_.Open();
  tasks_.Wait();
}

// ---- preferences and the window-state file ----

void App::setPrefs(const std::function<void(Prefs&)>& change) {
  // The change runs under prefsMu_, which is not recursive: calling prefs() or setPrefs inside it
  // deadlocks.
  std::lock_guard lock(prefsMu_);
  change(prefs_);
}

App::Prefs App::prefs() const {
  std::lock_guard lock(prefsMu_);
  return prefs_;
}

guistate::State App::withPrefs(guistate::State s) const {
  // Copied once under the lock, so all four fields come from the same moment.
  Prefs p = prefs();
  s.SkipStopConfirm = p.skipStopConfirm;
  s.LastLoginEmail = p.lastLoginEmail;
  s.SteamUserID = p.steamUserID;
  s.AutoContribute = p.autoContribute;
  return s;
}

Error App::saveState(const guistate::State& s) {
  // saveMu_ keeps a tick's write and a flush from writing the file at the same time.
  std::lock_guard lock(saveMu_);
  return guistate::Save(guiStatePath_, s);
}

guistate::State App::currentWindowState() {
  guistate::State s;
  // Without a window the geometry stays default; the window is asked with no lock held.
  if (window_) {
    Geometry g = window_->GetGeometry();
    s.WindowX = g.x;
    s.WindowY = g.y;
    s.WindowWidth = g.width;
    s.WindowHeight = g.height;
    s.Maximized = g.maximized;
  }
  return withPrefs(s);
}

Error App::flushState() {
  // An empty path turns persistence off.
  if (guiStatePath_.empty()) return kOk;
  std::optional<guistate::State> geo;
  {
    std::lock_guard lock(prefsMu_);
    geo = geoCache_;
  }
  // Before any tick the loaded geometry is used; with neither, nothing is written, so a preference
  // set before the first tick waits for the saver.
  if (!geo) geo = initState_;
  if (!geo) return kOk;
  return saveState(withPrefs(*geo));
}

void App::saverTick() {
  if (saverStopped_) return;
  guistate::State cur = currentWindowState();
  {
    std::lock_guard lock(prefsMu_);
    // The cache is refreshed every tick, even when nothing is written, so flushState writes the
    // latest geometry.
    geoCache_ = cur;
  }
  Clock& clk = clock_ ? *clock_ : RealClock();
  // A failed write is silent: the next settled geometry is written again.
  if (auto due = saver_.Tick(clk.SteadyNow(), cur)) IgnoreError(saveState(*due));
}

void App::stopStateSaver() {
  // Close and shutdown both call this; the timer is stopped once, and only if OnDomReady started
  // it.
  std::call_once(stopSaver_, [this] {
    saverStopped_ = true;
    if (pollerStarted_ && window_) window_->StopTimer();
  });
}

// ---- dispatch ----

const MethodTable& App::Methods() {
  // Built once on first use; a function-local static is initialized thread-safely.
  static const MethodTable table = [] {
    MethodTable t;
    AddServiceMethods(t);
    AddOsMethods(t);
    AddDiscoveryMethods(t);
    AddLayoutMethods(t);
    AddLocationMethods(t);
    return t;
  }();
  return table;
}

const std::vector<std::string>& App::MethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Names follow the map's sorted order.
    for (const auto& [name, spec] : Methods()) out.push_back(name);
    return out;
  }();
  return names;
}

Result<std::string> App::Call(std::string_view method, const nlohmann::json& args) {
  const auto& methods = Methods();
  auto it = methods.find(method);
  // The transparent comparator lets the string_view be looked up without a copy.
  if (it == methods.end()) {
    return Fail(AppError{"INVALID_ARGUMENT", "unknown method " + std::string(method)}.ToError());
  }
  // Arity must match exactly: GetPlatform with [1] fails "expected 0 arguments"; a non-array fails
  // the same way.
  if (!args.is_array() || args.size() != it->second.arity) {
    return Fail(AppError{"INVALID_ARGUMENT", std::string(method) + ": expected " +
                                                 std::to_string(it->second.arity) + " arguments"}
                    .ToError());
  }
  Args a(args);
  // Per-argument type errors such as "argument 1: expected a boolean" come from the handler's
  // reads through Args.
  return it->second.fn(*this, a);
}

}  // namespace vn::gui
