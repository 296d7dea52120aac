// App: the one object of vn-gui whose methods the page calls, with its start-up gate, its
// lifecycle hooks and the preferences it keeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/task.h"
#include "base/error.h"
#include "cli/client.h"
#include "guistate/guistate.h"
#include "savefinder/savefinder.h"
#include "saver.h"
#include "cli/servicestart.h"
#include "window.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace vn {
class Clock;
}  // namespace vn

namespace vn::logfile {
class RotatableWriter;
}  // namespace vn::logfile

namespace vn::gui {

class EventBridge;
class Args;

// Launch at log-in through the systemd user unit; tests replace it.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Error Disable() = 0;
  virtual Error Enable() = 0;
  virtual Result<bool> IsEnabled() = 0;
};
std::unique_ptr<Autostart> realAutostart();

// A one-shot gate: closed until Open, then open for good.
class Gate {
 public:
  void Open();
  void Wait() const;
  bool IsOpen() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

class App;
using Handler = std::function<Result<std::string>(App&, Args&)>;
struct MethodSpec {
  size_t arity;
  Handler fn;
};
using MethodTable = std::map<std::string, MethodSpec, std::less<>>;

class App {
 public:
  // NewApp: the state file's path and the state loaded at start, if any.
  App(std::string gui_state_path, std::optional<guistate::State> init_state);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Seams, set before the window runs.
  void SetWindow(Window* window) { window_ = window; }
  void SetLogRotator(std::shared_ptr<logfile::RotatableWriter> w) { logRotator_ = std::move(w); }
  void SetAutostart(std::unique_ptr<Autostart> a) { autostart_ = std::move(a); }
  void SetDialOptions(cli::DialServiceOptions o) { dialOpts_ = std::move(o); }
  void SetClock(Clock* clock) { clock_ = clock; }
  void SetFolderPicker(std::function<Result<std::string>(const std::string&)> pick);

  const std::optional<guistate::State>& initState() const { return initState_; }

  // Lifecycle hooks of the window shell. OnStartup dials (blocking while a service it started comes
  // up, at most cli::kStartAnswerBound) and opens the start-up gate on every way out; the others
  // return promptly.
  void OnStartup();
  void OnDomReady();
  bool OnBeforeClose();
  void OnShutdown();
  void onSecondInstance();

  // Waits for the start-up gate, then the client or the start-up error.
  std::pair<std::shared_ptr<cli::VarnelClient>, Error> awaitStartup();

  // Calls a page-callable method by name with its positional JSON arguments. The result is the
  // JSON text of the method's result ("null" for none); an error's text is the AppError JSON.
  Result<std::string> Call(std::string_view method, const nlohmann::json& args);
  static const std::vector<std::string>& MethodNames();

  // The window state file from the saver's latest geometry and the preferences of now.
  Error flushState();
  // One tick of the window-state saver (the shell runs it every 500 ms on the main loop).
  void saverTick();
  void stopStateSaver();

  // The window context: every service call of a bound method runs on it.
  const Context& ctx() const { return ctx_; }

 // ---- used by the files of bound methods ----
  struct Prefs {
    bool skipStopConfirm = false;
    std::string lastLoginEmail;
    std::string steamUserID;
    std::string autoContribute;
  };
  static const MethodTable& Methods();

  Prefs prefs() const;
  guistate::State withPrefs(guistate::State s) const;
  Error saveState(const guistate::State& s);
  guistate::State currentWindowState();
  void startBridge(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<cli::VarnelClient> client);
  std::string steamUserIDPref() const { return prefs().steamUserID; }

  void setPrefs(const std::function<void(Prefs&)>& change);
  Result<std::string> startService();
  Result<std::string> rotateLogs();
  Result<std::optional<savefinder::ExpansionContext>> cachedExpansionContext(cli::VarnelClient& client,
                                                                             int64_t game_id,
                                                                             const std::string& game_dir);

  Window* window_ = nullptr;
  Clock* clock_ = nullptr;
  cli::DialServiceOptions dialOpts_;
  std::function<Result<std::string>(const std::string&)> pickFolder_;

  Context ctx_;
  CancelFunc cancelCtx_;
  Gate ready_;
  std::mutex mu_;  // guards client_, conn_, events_, startupErr_
  std::shared_ptr<cli::VarnelClient> client_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<EventBridge> events_;
  Error startupErr_;

  const std::string guiStatePath_;
  const std::optional<guistate::State> initState_;
  std::once_flag stopSaver_;
  std::atomic<bool> pollerStarted_{false};
  std::atomic<bool> saverStopped_{false};
  mutable std::mutex prefsMu_;  // guards prefs_ and geoCache_; never held while the window is asked
  Prefs prefs_;
  std::optional<guistate::State> geoCache_;
  StateSaver saver_;
  std::mutex saveMu_;  // one write of the state file at a time

  std::unique_ptr<Autostart> autostart_;
  std::shared_ptr<logfile::RotatableWriter> logRotator_;

  std::mutex locResolveMu_;
  int64_t locResolveGameID_ = 0;
  std::shared_ptr<const client::v2::CatalogGameDetail> locResolveGame_;

  // The app's own tasks (they use `this`) and the event bridge; the shutdown and the destructor
  // wait for them.
  WaitGroup tasks_;
};

}  // namespace vn::gui
