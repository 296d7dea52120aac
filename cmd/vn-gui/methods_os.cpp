// Methods that act on this machine: service restart, autostart, folder picker, opener, logs.
#include <grpcpp/channel.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/paths.h"
#include "eventbridge.h"
#include "methods.h"
#include "platform/logdir/logdir.h"
#include "platform/logfile/logfile.h"
#include "platform/openpath/openpath.h"

namespace vn::gui {

namespace v2 = client::v2;

// Waits for startup, then dials the service. A dial failure returns ServiceUnavailable. Only if
// startup had failed are the new connection and client installed, the error cleared and the event
// bridge started. Otherwise the new connection is dropped and recovered is logged as false. Either
// way the reply is null.
Result<std::string> App::startService() {
  Frame f("StartService", {});
  ready_.Wait();
  auto conn = cli::DialService(dialOpts_);
  if (!conn) {
    Log().Error("gui: failed", {Err(conn.error()), F("method", "StartService")});
    return Fail(ServiceUnavailable(conn.error()));
  }
  // mu_ is held while the connection and client are swapped and the bridge is started, so other
  // readers of client_ see either the old pair or the new one.
  std::lock_guard lock(mu_);
  bool recovered = static_cast<bool>(startupErr_);
  if (recovered) {
    conn_ = *conn;
    client_ = std::shared_ptr<cli::VarnelClient>(cli::NewVarnelClient(conn_));
    startupErr_ = kOk;
    startBridge(conn_, client_);
  }
  f.Ok({F("recovered", recovered)});
  return std::string("null");
}

// Rotates the GUI's own log first, and a failure there fails the call. A missing client or a
// failed service rotation is still a successful reply, with serviceOK false and the error text.
Result<std::string> App::rotateLogs() {
  Frame f("RotateLogs", {});
  ready_.Wait();
  if (!logRotator_) {
    Log().Error("gui: failed (no rotator)", {F("method", "RotateLogs")});
    return Fail(wrapErr(Error::New("log rotator not initialized")));
  }
  // A set clock_ takes the place of the real clock for the rotation time and for the timeout
  // below.
  Clock& clk = clock_ ? *clock_ : RealClock();
  auto [rotated, err] = logRotator_->Rotate([&clk] { return clk.Now(); });
  if (err) return Fail(f.Failed(err, {}));
  // Written after rotation, so this line opens the new log file.
  Log().Info("log file opened", {F("log_file", logRotator_->Path())});
  Log().Info("gui: rotated own log", {F("method", "RotateLogs"), F("rotated_path", rotated)});
  auto result = [&](bool ok, const std::string& service_err) {
    JsonWriter w;
    w.BeginObject().Member("guiOK", true).Member("guiPath", rotated).Member("serviceOK", ok);
    w.Member("serviceErr", service_err).EndObject();
    return w.Take();
  };
  std::shared_ptr<cli::VarnelClient> client;
  {
    std::lock_guard lock(mu_);
    // The client is copied under the lock so the RPC below runs without holding mu_.
    client = client_;
  }
  if (!client) {
    Log().Warn("gui: partial (no client)", {F("method", "RotateLogs"), F("service_err", "vn-service client not initialized")});
    return result(false, "vn-service client not initialized");
  }
  // The service call is limited to five seconds, and cancel releases the context once the call
  // returns.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), clk);
  auto resp = Rpc<v2::RotateLogsResponse>(
      ctx, [&](grpc::ClientContext* cc, v2::RotateLogsResponse* r) { return client->RotateLogs(cc, v2::RotateLogsRequest(), r); });
  cancel();
  if (!resp) {
    Log().Warn("gui: partial (vn-service unreachable)", {Err(resp.error()), F("method", "RotateLogs")});
    return result(false, resp.error().Text());
  }
  f.Ok({F("rotated_path", rotated), F("service_rotated_path", resp->rotated_path())});
  return result(true, "");
}

namespace {

// Writes the string as a quoted JSON string.
std::string JsonText(const std::string& s) {
  JsonWriter w;
  w.String(s);
  return w.Take();
}

// Opens the path with the platform opener, logging it under the given field name. The reply is
// null.
Result<std::string> OpenWith(const char* method, const char* field, const std::string& path) {
  Frame f(method, {F(field, path)});
  if (Error err = openpath::Open(path)) return Fail(f.Failed(err, {F(field, path)}));
  f.Ok({F(field, path)});
  return std::string("null");
}

}  // namespace

void AddOsMethods(MethodTable& t) {
  t["StartService"] = {0, [](App& app, Args&) { return app.startService(); }};
  t["RotateLogs"] = {0, [](App& app, Args&) { return app.rotateLogs(); }};
  // Replies with the JSON literal true or false. A failed check goes through wrapAutostartErr.
  t["AutostartEnabled"] = {0, [](App& app, Args&) -> Result<std::string> {
    Frame f("AutostartEnabled", {});
    app.ready_.Wait();
    auto on = app.autostart_->IsEnabled();
    if (!on) {
      Log().Error("gui: failed", {Err(on.error()), F("method", "AutostartEnabled")});
      return Fail(wrapAutostartErr(on.error()));
    }
    f.Ok({F("enabled", *on)});
    return std::string(*on ? "true" : "false");
  }};
  t["SetAutostartEnabled"] = {1, [](App& app, Args& a) -> Result<std::string> {
    bool enabled = a.Bool(0);
    if (a.err()) return Fail(a.err());
    Frame f("SetAutostartEnabled", {F("enabled", enabled)});
    app.ready_.Wait();
    Error err = enabled ? app.autostart_->Enable() : app.autostart_->Disable();
    if (err) {
      Log().Error("gui: failed", {Err(err), F("method", "SetAutostartEnabled"), F("enabled", enabled)});
      return Fail(wrapAutostartErr(err));
    }
    f.Ok({F("enabled", enabled)});
    return std::string("null");
  }};
  // A set pickFolder_ is tried first, then the window's picker. With neither, an empty string
  // comes back, which counts as cancelled.
  t["OpenDirectoryDialog"] = {1, [](App& app, Args& a) -> Result<std::string> {
    std::string title = a.Str(0);
    if (a.err()) return Fail(a.err());
    Frame f("OpenDirectoryDialog", {F("title", title)});
    app.ready_.Wait();
    Result<std::string> dir = app.pickFolder_ ? app.pickFolder_(title)
                              : app.window_ ? app.window_->PickFolder(title)
                                            : Result<std::string>(std::string());
    if (!dir) return Fail(f.Failed(dir.error(), {}));
    f.Ok({F("cancelled", dir->empty())});
    // The chosen folder is returned as a JSON string. An empty string means the dialog was
    // cancelled.
    return JsonText(*dir);
  }};
  t["OpenLogDirectory"] = {0, [](App& app, Args&) -> Result<std::string> {
    app.ready_.Wait();
    // The opener takes only absolute paths; a relative VN_LOG_DIR is made absolute here.
    std::string dir = logdir::Dir();
    // Abs is applied only to a non-empty directory. If Abs fails, the directory is kept as it is.
    if (auto abs = path::Abs(dir); abs && !dir.empty()) dir = *abs;
    return OpenWith("OpenLogDirectory", "dir", dir);
  }};
  t["OpenPath"] = {1, [](App& app, Args& a) -> Result<std::string> {
    std::string path = a.Str(0);
    if (a.err()) return Fail(a.err());
    app.ready_.Wait();
    return OpenWith("OpenPath", "path", path);
  }};
}

}  // namespace vn::gui
