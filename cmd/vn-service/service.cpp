#include "service.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/task.h"
#include "base/text.h"
#include "buildinfo.h"
#include "catalog/catalog.h"
#include "clientconfig/clientconfig.h"
#include "core/adapter.h"
#include "core/core.h"
#include "eventbridge.h"
#include "monitor/watcher.h"
#include "monitoring/monitoring.h"
#include "monitoringadapter.h"
#include "observability/metrics.h"
#include "platform/configdir/configdir.h"
#include "platform/ipc/ipc.h"
#include "platform/keystore/keystore.h"
#include "platform/logdir/logdir.h"
#include "platform/logfile/logfile.h"
#include "restapi/restapi.h"
#include "restore/swap.h"
#include "restore/worker.h"
#include "rpc/service.h"
#include "snapshot/worker.h"
#include "store/store.h"
#include "tray/tray.h"
#include "upload/upload.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::service {

const Error ErrAlreadyRunning = Error::New("vn-service is already running");

using Steady = std::chrono::steady_clock;
namespace v2 = client::v2;

Config LoadConfig() {
  Config c;
  c.ConfigDir = OsGetenv("VN_CONFIG_DIR");
  if (c.ConfigDir.empty()) c.ConfigDir = configdir::Dir();
  auto resolved = clientconfig::Resolve(c.ConfigDir);
  c.StateDir = resolved.StateDir;
  c.APIUrl = resolved.APIURL;
  c.LogLevel = OsGetenv("VN_LOG_LEVEL");
  return c;
}

std::optional<LogLevel> ParseLogLevel(std::string_view raw) {
  const std::string s = ToLowerASCII(raw);
  for (LogLevel l : {LogLevel::kTrace, LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError,
                     LogLevel::kFatal, LogLevel::kPanic, LogLevel::kDisabled}) {
    if (s == LevelName(l)) return l;
  }
  auto n = ParseInt(s, 8);
  if (!n) return std::nullopt;
  if (*n <= -1) return LogLevel::kTrace;
  if (*n > 5) return LogLevel::kDisabled;
  return static_cast<LogLevel>(*n + 1);
}

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t host = scheme + 3;
  const size_t end = url.find_first_of("/?#", host);
  const std::string_view authority = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host));
  out += url.substr(host + at + 1);
  return out;
}

void CleanupCacheDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.ends_with(".tar.lz4") || n.ends_with(".tar.lz4.tmp")) names.emplace_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    const std::string p = path::Join(dir, n);
    struct stat st{};
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (unlink(p.c_str()) == 0) {
      Log().Info("deleted cached archive", {F("path", p)});
    } else {
      Log().Warn("failed to delete cached archive", {Err(Error::Sys("remove " + p, errno)), F("path", p)});
    }
  }
}

namespace {

// Process figures for OTLP export, sampled every 15 s while the service runs.
class RuntimeMetrics {
 public:
  static Result<std::unique_ptr<RuntimeMetrics>> Start(const Context& ctx, observability::MeterProvider* provider) {
    if (!provider) return std::unexpected(Error::New("no meter provider"));
    auto* meter = provider->GetMeter("vn-service/runtime");
    auto rm = std::unique_ptr<RuntimeMetrics>(new RuntimeMetrics());
    rm->rss_ = meter->Int64Gauge("process.memory.usage", "By", "Resident memory of the process.");
    rm->cpu_ = meter->Int64Gauge("process.cpu.time", "ms", "CPU time used by the process.");
    rm->threads_ = meter->Int64Gauge("process.thread.count", "{thread}", "Threads of the process.");
    rm->task_ = Go("runtime-metrics", [r = rm.get(), ctx] {
      do {
        r->Sample();
      } while (!ctx.Done().WaitFor(std::chrono::seconds(15)));
    });
    return rm;
  }
  ~RuntimeMetrics() { task_.Join(); }

 private:
  RuntimeMetrics() = default;
  void Sample() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
      auto ms = [](const timeval& tv) { return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000; };
      cpu_->Record(ms(ru.ru_utime) + ms(ru.ru_stime));
    }
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      long pages = 0, resident = 0;
      if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2) rss_->Record(int64_t(resident) * sysconf(_SC_PAGESIZE));
      std::fclose(f);
    }
    int threads = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) threads += e->d_name[0] != '.';
      closedir(d);
    }
    threads_->Record(threads);
  }
  observability::Gauge* rss_ = nullptr;
  observability::Gauge* cpu_ = nullptr;
  observability::Gauge* threads_ = nullptr;
  Task task_;
};

// The "/metrics" endpoint on its own HTTP server.
class MetricsServer {
 public:
  static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& addr,
                                                       std::shared_ptr<observability::PrometheusHandler> handler) {
    const size_t colon = addr.rfind(':');
    auto port = colon == std::string::npos ? Result<int64_t>(std::unexpected(Error::New("missing port")))
                                           : ParseInt(addr.substr(colon + 1), 32);
    if (!port || *port < 0 || *port > 65535) {
      return std::unexpected(Errorf("metrics listen on %s: %w", addr, Error::New("invalid address")));
    }
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    auto m = std::unique_ptr<MetricsServer>(new MetricsServer());
    m->srv_.Get("/metrics", [handler](const httplib::Request&, httplib::Response& res) {
      auto a = handler->ServeHTTP();
      res.status = a.status;
      res.set_content(a.body, a.content_type);
    });
    if (!m->srv_.bind_to_port(host, static_cast<int>(*port))) {
      return std::unexpected(Errorf("metrics listen on %s: %w", addr, Error::Sys("", errno ? errno : EADDRINUSE)));
    }
    m->task_ = Go("metrics-http", [s = &m->srv_] { s->listen_after_bind(); });
    return m;
  }
  ~MetricsServer() {
    srv_.stop();
    task_.Join();
  }

 private:
  MetricsServer() = default;
  httplib::Server srv_;
  Task task_;
};

// The log file as the server's rotator.
class FileRotator final : public rpc::LogRotator {
 public:
  explicit FileRotator(std::shared_ptr<logfile::RotatableWriter> w) : w_(std::move(w)) {}
  std::string Path() override { return w_->Path(); }
  Result<std::string> Rotate(const std::function<Time()>& clock) override {
    auto [name, err] = w_->Rotate(clock);
    if (err) return std::unexpected(err);
    return name;
  }

 private:
  std::shared_ptr<logfile::RotatableWriter> w_;
};

// The backend client as the server's reader of the user's layout and location proposals.
class ProposalReader final : public rpc::LayoutProposalReader, public rpc::LocationProposalReader {
 public:
  explicit ProposalReader(std::shared_ptr<restapi::ClientIface> c) : c_(std::move(c)) {}
  Result<std::vector<restapi::LayoutProposal>> ListLayoutProposals(const Context& ctx, int64_t game_id) override {
    return c_->ListLayoutProposals(ctx, game_id);
  }
  Result<std::vector<restapi::LocationProposal>> ListLocationProposals(const Context& ctx, int64_t game_id) override {
    return c_->ListLocationProposals(ctx, game_id);
  }

 private:
  std::shared_ptr<restapi::ClientIface> c_;
};

// The engine as the authentication core starts, stops and refreshes it.
class EngineLifecycle final : public core::MonitoringLifecycle {
 public:
  explicit EngineLifecycle(monitoring::Monitoring& m) : m_(m) {}
  Error RefreshCatalog(const Context& ctx, std::optional<int64_t> game_id, std::string_view trigger) override {
    return m_.RefreshCatalog(ctx, game_id, std::string(trigger));
  }
  Error Start(const Context& ctx) override { return m_.Start(ctx); }
  void Stop() override { m_.Stop(); }

 private:
  monitoring::Monitoring& m_;
};

// The RPC server's registry as the event bridge reads and updates it.
class BridgeServer final : public bridgeSrvIface {
 public:
  explicit BridgeServer(rpc::Server& s) : s_(s) {}
  std::optional<v2::Operation> LookupOperation(const std::string& op_id) override {
    return s_.LookupOperation(op_id);
  }
  bool ApplyOperationUpdate(const v2::Operation& op) override { return s_.ApplyOperationUpdate(op); }

 private:
  rpc::Server& s_;
};

// The monitoring adapter as the event bridge asks it for games and history refreshes.
class BridgeMonitoring final : public bridgeMonIface {
 public:
  explicit BridgeMonitoring(monitoringAdapter& m) : m_(m) {}
  void EnqueueSaveHistoryRefresh(const Context& ctx, int64_t game_id) override {
    m_.EnqueueSaveHistoryRefresh(ctx, game_id);
  }
  Result<v2::MonitoredGame> GetMonitoredGame(const Context& ctx, int64_t game_id) override {
    return m_.GetMonitoredGame(ctx, game_id);
  }

 private:
  monitoringAdapter& m_;
};

Result<LogLevel> ApplyLogLevel(const std::string& raw) {
  LogLevel level = LogLevel::kInfo;
  if (!raw.empty()) {
    if (auto l = ParseLogLevel(raw)) {
      level = *l;
    } else {
      Log().Warn("invalid log level, using warn", {F("VN_LOG_LEVEL", raw)});
      level = LogLevel::kWarn;
    }
  }
  SetLogLevel(level);
  return level;
}

}  // namespace

Error Run(const Context& proc, const Context& force, tray::Tray* tray) {
  const Steady::time_point started = Steady::now();
  auto uptime = [&] { return Steady::now() - started; };

  auto [worker_ctx, end_workers] = WithCancel(Background());
  auto [drain_ctx, close_drain] = WithCancel(Background());
  auto draining = std::make_shared<std::atomic<bool>>(false);
  std::once_flag drain_once;
  auto start_drain = [&, close_drain = close_drain] {
    std::call_once(drain_once, [&] {
      draining->store(true);
      close_drain();
    });
  };
  // What a forced stop abandons, noted before workerCtx ends: its end fails every registered
  // operation at once, so a later look would find none.
  std::mutex abandon_mu;
  std::function<std::vector<v2::Operation>()> list_active;  // set once the server exists
  std::optional<std::vector<v2::Operation>> abandoned;
  auto force_shutdown = [&, end_workers = end_workers] {
    start_drain();
    {
      std::lock_guard lock(abandon_mu);
      if (!abandoned) abandoned = list_active ? list_active() : std::vector<v2::Operation>{};
    }
    end_workers();
  };

  // Everything below is torn down in reverse order; the guard ends workerCtx last of all.
  struct EndWorkers {
    CancelFunc end;
    ~EndWorkers() { end(); }
  } end_on_exit{end_workers};

  Task force_watch = Go("force-watch", [&, worker_ctx = worker_ctx] {
    Select sel;
    sel.Done(force, [&] { force_shutdown(); });
    sel.Done(worker_ctx, [] {});
    sel.Wait();
  });
  struct JoinOnExit {
    Task& t;
    CancelFunc end;
    ~JoinOnExit() {
      end();
      t.Join();
    }
  } join_force_watch{force_watch, end_workers};

  const Config cfg = LoadConfig();

  // The log file: JSON lines beside the console until Run returns.
  std::shared_ptr<logfile::RotatableWriter> log_writer;
  const std::string log_path = path::Join(logdir::Dir(), "vn-service.log");
  if (auto w = logfile::Open(log_path)) {
    log_writer = *w;
    SetLogSinks({std::make_shared<ConsoleSink>(), std::make_shared<JsonLineSink>(log_writer)});
    Log().Info("log file opened", {F("log_file", log_path)});
  } else {
    std::fprintf(stderr, "vn-service: cannot open log file %s: %s\n", Quote(log_path).c_str(),
                 w.error().Text().c_str());
  }
  struct CloseLog {
    std::shared_ptr<logfile::RotatableWriter> w;
    ~CloseLog() {
      if (!w) return;
      SetLogSinks({std::make_shared<ConsoleSink>()});
      // The last way out: nothing is left to do about a log file that does not close cleanly.
      IgnoreError(w->Close());
    }
  } close_log{log_writer};

  const LogLevel level = *ApplyLogLevel(cfg.LogLevel);
  Log().Info("vn-service starting",
             {F("version", kVersion), F("build_commit", kBuildCommit), F("build_time", kBuildTime)});
  Log().Info("config", {F("api_url", RedactURL(cfg.APIUrl)), F("state_dir", cfg.StateDir),
                        F("log_level", LevelName(level)), F("config_dir", cfg.ConfigDir),
                        F("ipc_path", ipc::SocketPath()), F("log_dir", logdir::Dir())});

  auto ks = keystore::New(cfg.StateDir);
  if (!ks) return Errorf("keystore init: %w", ks.error());
  auto st = store::Open(cfg.StateDir);
  if (!st) return Errorf("store open: %w", st.error());
  auto client = restapi::NewGeneratedClient(cfg.APIUrl, "vn-service", kVersion);
  if (!client) return client.error();
  auto catalog_access = catalog::NewAPICatalog(*client);

  Chan<snapshot::SnapshotRequest> snap_reqs(64);
  Chan<snapshot::BuiltArchive> upload_reqs(4);
  Chan<restore::RestoreRequest> restore_reqs(4);
  Chan<monitoring::Event> mon_events(64);
  Chan<snapshot::Event> snapshot_events(64);
  Chan<upload::Event> upload_events(64);
  Chan<restore::Event> restore_events(64);
  Chan<v2::Event> events(64);

  const std::string cache_dir = path::Join(cfg.StateDir, "cache");

  monitoring::Monitoring::Deps engine_deps;
  engine_deps.st = *st;
  engine_deps.client = *client;
  engine_deps.snapshotReqs = snap_reqs;
  engine_deps.events = mon_events;
  engine_deps.watcherFactory = [](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> {
    auto w = monitor::Watcher::New(Background());
    if (!w) return std::unexpected(w.error());
    return std::shared_ptr<monitor::WatcherIface>(*w);
  };
  monitoring::Monitoring engine(std::move(engine_deps));
  // After an outage, the first answer any caller gets resumes the engine's catalog reads at once.
  (*client)->SetAnsweredHook([&engine] { engine.BackendAnswered(); });
  struct ForgetAnswered {
    std::shared_ptr<restapi::ClientIface> c;
    ~ForgetAnswered() { c->SetAnsweredHook(nullptr); }
  } forget_answered{*client};

  // Which snapshots of each save are stored or on their way, so that neither is built again.
  snapshot::UploadLedger uploads;
  snapshot::WorkerConfig snap_cfg;
  snap_cfg.CacheDir = cache_dir;
  snap_cfg.SnapshotReqs = snap_reqs;
  snap_cfg.SelfHealCh = snap_reqs;
  snap_cfg.UploadReqs = upload_reqs;
  snap_cfg.SelfHealDelay = std::chrono::seconds(30);
  snap_cfg.Recorder = &engine;
  snap_cfg.Events = snapshot_events;
  snap_cfg.Ledger = &uploads;
  snapshot::Worker snap_worker(std::move(snap_cfg));

  upload::WorkerConfig up_cfg;
  up_cfg.UploadReqs = upload_reqs;
  up_cfg.Client = *client;
  up_cfg.Events = upload_events;
  up_cfg.Recorder = &engine;
  up_cfg.Ledger = &uploads;
  upload::Worker up_worker(std::move(up_cfg));

  restore::WorkerConfig rest_cfg;
  rest_cfg.RestoreReqs = restore_reqs;
  rest_cfg.Client = *client;
  rest_cfg.Events = restore_events;
  rest_cfg.Engine = restoreEngineHooks(engine);
  rest_cfg.JournalPath = restore::JournalPath(cfg.StateDir);
  restore::Worker rest_worker(std::move(rest_cfg));

  core::Core auth(*ks, *st, *client, std::make_shared<EngineLifecycle>(engine));
  // The core's tasks run under workerCtx: it ends before the core goes, on every way out.
  struct EndBeforeCore {
    CancelFunc end;
    ~EndBeforeCore() { end(); }
  } end_before_core{end_workers};
  auth.SetAuthChangedHook([events](const core::AuthStatus& status) {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_AUTH_CHANGED);
    *ev.mutable_auth_state() = core::ToAuthState(status);
    events.TrySend(std::move(ev));
  });
  core::coreAdapter auth_adapter(auth);

  monitoringAdapter mon_adapter(engine, cfg.StateDir);

  rpc::Server server(&auth_adapter, &mon_adapter, catalog_access.get(), snap_reqs, restore_reqs, events);
  ProposalReader proposals(*client);
  server.SetLayoutProposalReader(&proposals);
  server.SetLocationProposalReader(&proposals);

  eventBridge bridge(mon_events, snapshot_events, upload_events, restore_events, events,
                     std::make_shared<BridgeServer>(server), std::make_shared<BridgeMonitoring>(mon_adapter));
  server.SetActiveAutoOpsProvider([&bridge] { return bridge.ActiveAutoOps(); });

  // Metrics. The endpoint is bound only after the socket check, so a second instance reports that
  // it is already running rather than a port clash.
  auto metrics = observability::InitClientMetrics(worker_ctx, !OsGetenv("VN_METRICS_EXPOSE").empty());
  if (!metrics) return Errorf("client metrics init: %w", metrics.error());
  observability::SetClientMetrics(metrics->Metrics);
  struct ShutdownMetrics {
    observability::ClientMetricsHandle& h;
    ~ShutdownMetrics() {
      // Best effort on the way out: the last export's failure changes nothing about the stop.
      IgnoreError(h.Shutdown(Background()));
      observability::SetClientMetrics(nullptr);
    }
  } shutdown_metrics{*metrics};
  std::unique_ptr<RuntimeMetrics> runtime_metrics;
  if (metrics->OTLPEnabled) {
    if (auto rm = RuntimeMetrics::Start(worker_ctx, metrics->provider.get())) {
      runtime_metrics = std::move(*rm);
    } else {
      Log().Warn("runtime metrics init failed", {Err(rm.error())});
    }
    Log().Info("client metrics: OTLP export enabled",
               {F("endpoint", RedactURL(OsGetenv("OTEL_EXPORTER_OTLP_ENDPOINT")))});
  }

  auto listener = ipc::Listen();
  if (!listener) {
    if (Is(listener.error(), EADDRINUSE)) return ErrAlreadyRunning;
    return Errorf("bind IPC listener: %w", listener.error());
  }
  // Ours now: leftovers of an earlier run can go.
  CleanupCacheDir(cache_dir);

  std::unique_ptr<MetricsServer> metrics_http;
  if (metrics->PrometheusHTTP) {
    std::string addr = OsGetenv("VN_METRICS_LISTEN");
    if (addr.empty()) addr = "127.0.0.1:9090";
    auto m = MetricsServer::Listen(addr, metrics->PrometheusHTTP);
    if (!m) return m.error();
    metrics_http = std::move(*m);
    Log().Info("metrics exposed at /metrics", {F("listen", addr)});
  }

  {
    std::lock_guard lock(abandon_mu);
    list_active = [&server] { return server.ListActiveOperations(); };
  }
  struct ForgetServer {
    std::mutex& mu;
    std::function<std::vector<v2::Operation>()>& fn;
    ~ForgetServer() {
      std::lock_guard lock(mu);
      fn = nullptr;
    }
  } forget_server{abandon_mu, list_active};
  server.SetShutdownFunc([&](bool f) { f ? force_shutdown() : start_drain(); });
  server.SetDraining(draining);
  server.SetBuildInfo(kVersion, kBuildCommit, kBuildTime);
  server.SetAPIURL(RedactURL(cfg.APIUrl));
  std::unique_ptr<FileRotator> rotator;
  if (log_writer) {
    rotator = std::make_unique<FileRotator>(log_writer);
    server.SetLogRotator(rotator.get());
  }

  WaitGroup tasks;
  struct WaitTasks {
    WaitGroup& wg;
    CancelFunc end;
    ~WaitTasks() {
      end();
      wg.Wait();
    }
  } wait_tasks{tasks, end_workers};
  tasks.Go("snapshot-worker", [&, worker_ctx = worker_ctx] { snap_worker.Run(worker_ctx); });
  tasks.Go("upload-worker", [&, worker_ctx = worker_ctx] { up_worker.Run(worker_ctx); });
  tasks.Go("restore-worker", [&, worker_ctx = worker_ctx] { rest_worker.Run(worker_ctx); });
  // The bus relays what the bridge queued before it fails what is left, so an outcome the bridge
  // recorded as the stop came always reaches the watchers.
  auto [bridge_done, end_bridge] = WithCancel(Background());
  tasks.Go("event-bridge", [&, worker_ctx = worker_ctx, end_bridge = end_bridge] {
    bridge.Run(worker_ctx);
    end_bridge();
  });
  tasks.Go("rpc-event-bus", [&, worker_ctx = worker_ctx, bridge_done = bridge_done] {
    server.RunEventBus(worker_ctx, bridge_done);
  });

  if (Error err = auth.Start(worker_ctx)) return Errorf("core start: %w", err);

  tasks.Go("rpc-serve", [&, worker_ctx = worker_ctx] { server.Serve(worker_ctx, **listener); });

  if (tray) {
    tray::Service svc;
    svc.workerCtx = worker_ctx;
    svc.signedIn = [&auth] { return auth.GetAuthStatus().LoggedIn; };
    svc.manualOperationsActive = [&server] { return !server.ListActiveOperations().empty(); };
    svc.games = [&engine] {
      std::vector<tray::GameView> out;
      for (const auto& g : engine.ListMonitoredGames()) out.push_back({g.GameID, g.Paused});
      return out;
    };
    svc.pauseGame = [&engine](int64_t id) { return engine.PauseGame(id); };
    svc.resumeGame = [&engine](int64_t id) { return engine.ResumeGame(id); };
    tray->Ready(std::move(svc));
  }

  Log().Info("vn-service ready");

  {
    Select sel;
    sel.Done(proc, [&] { start_drain(); });
    sel.Done(drain_ctx, [] {});
    sel.Wait();
  }
  start_drain();
  Log().Info("vn-service shutting down (draining)", {F("uptime", uptime())});
  engine.Stop();

  auto idle = [&] {
    return !snap_worker.IsBusy() && !up_worker.IsBusy() && !rest_worker.IsBusy() && snap_reqs.Size() == 0 &&
           upload_reqs.Size() == 0 && restore_reqs.Size() == 0 && server.ListActiveOperations().empty();
  };
  for (;;) {
    // A forced stop may come while the engine stops, and end the work it cuts short before this
    // loop looks: it is a forced stop all the same.
    bool forced = worker_ctx.IsDone();
    if (!forced) {
      if (idle()) break;
      Select sel;
      sel.Done(worker_ctx, [&] { forced = true; });
      sel.WaitFor(std::chrono::milliseconds(500));
    }
    if (forced) {
      std::vector<v2::Operation> active;
      {
        std::lock_guard lock(abandon_mu);
        if (abandoned) active = *abandoned;
      }
      Log().Warn("forced shutdown; cancelling in-flight work", {F("active_ops", active.size())});
      for (const auto& op : active) {
        Log().Warn("abandoning operation", {F("op_id", op.op_id()), F("kind", v2::OperationKind_Name(op.kind())),
                                            F("game_id", op.game_id()), F("save_id", op.save_id())});
      }
      break;
    }
  }

  end_workers();
  tasks.Wait();
  CleanupCacheDir(cache_dir);
  Log().Info("vn-service stopped", {F("uptime", uptime())});
  return {};
}

void HandleRunError(const Error& err) {
  if (!err) return;
  if (Is(err, ErrAlreadyRunning)) {
    std::fprintf(stderr, "%s\n", ErrAlreadyRunning.Text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  Log().Fatal("vn-service failed", {Err(err)});
}

}  // namespace vn::service
