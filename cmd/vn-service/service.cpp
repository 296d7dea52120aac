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
#include <tuple>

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
class BridgeServer final : public BridgeSrvIface {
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
class BridgeMonitoring final : public BridgeMonIface {
 public:
  explicit BridgeMonitoring(MonitoringAdapter& m) : m_(m) {}
  void EnqueueSaveHistoryRefresh(const Context& ctx, int64_t game_id) override {
    m_.EnqueueSaveHistoryRefresh(ctx, game_id);
  }
  Result<v2::MonitoredGame> GetMonitoredGame(const Context& ctx, int64_t game_id) override {
    return m_.GetMonitoredGame(ctx, game_id);
  }

 private:
  MonitoringAdapter& m_;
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

// Runs its action when destroyed: one step of the service's shutdown, placed among the members
// where that step must come.
class OnDestroy {
 public:
  OnDestroy() = default;
  OnDestroy(const OnDestroy&) = delete;
  OnDestroy& operator=(const OnDestroy&) = delete;
  OnDestroy& operator=(std::function<void()> action) {
    action_ = std::move(action);
    return *this;
  }
  ~OnDestroy() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

// The service, from start-up through its drain to its stop.
//
// The members are declared in the order start-up makes them, each after everything it uses. C++
// destroys members in reverse declaration order, so the shutdown order is this list read from the
// bottom up, on every way out: a failed start-up leaves the later members empty and tears down the
// earlier ones the same way. A shutdown step that is not a member's own destructor is an
// OnDestroy member, declared just after the members that must still exist while it runs.
class Service {
 public:
  Service(const Context& proc, const Context& force, tray::Tray* tray, Seams seams);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up, serving until the process context ends or a stop is asked for, the drain and the
  // stop. No error after an ordinary stop.
  Error Run();

 private:
  // Everything up to "vn-service ready"; returns at the first failure.
  Error Start();
  // Waits for the stop, drains (or gives up the work at a forced stop) and stops the tasks.
  void DrainAndStop();

  void StartDrain();
  void ForceShutdown();
  bool Idle();
  Steady::duration Uptime() const { return Steady::now() - started_; }

  const Context proc_;
  const Context force_;
  tray::Tray* const tray_;
  const Seams seams_;
  const Steady::time_point started_ = Steady::now();

  Context worker_ctx_;
  CancelFunc end_workers_;
  Context drain_ctx_;
  CancelFunc close_drain_;
  const std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
  std::once_flag drain_once_;
  // What a forced stop abandons, noted before workerCtx ends: its end fails every registered
  // operation at once, so a later look would find none.
  std::mutex abandon_mu_;
  std::function<std::vector<v2::Operation>()> list_active_;  // set once the server exists
  std::optional<std::vector<v2::Operation>> abandoned_;
  OnDestroy end_workers_last_;  // ends workerCtx, last of all

  Task force_watch_;
  OnDestroy join_force_watch_;  // ends workerCtx, then joins the watch

  Config cfg_;
  // The log file: JSON lines beside the console until the service is gone.
  std::shared_ptr<logfile::RotatableWriter> log_writer_;
  OnDestroy close_log_;  // back to the console alone, then closes the file

  std::shared_ptr<keystore::KeystoreIface> ks_;
  std::shared_ptr<store::StoreIface> st_;
  std::shared_ptr<restapi::ClientIface> client_;
  std::shared_ptr<catalog::CatalogIface> catalog_access_;

  Chan<snapshot::SnapshotRequest> snap_reqs_{64};
  Chan<snapshot::BuiltArchive> upload_reqs_{4};
  Chan<restore::RestoreRequest> restore_reqs_{4};
  Chan<monitoring::Event> mon_events_{64};
  Chan<snapshot::Event> snapshot_events_{64};
  Chan<upload::Event> upload_events_{64};
  Chan<restore::Event> restore_events_{64};
  Chan<v2::Event> events_{64};

  std::string cache_dir_;

  // Which snapshots of each save are stored or on their way, so that neither is built again. The
  // engine forgets a deleted entry's snapshot here.
  snapshot::UploadLedger uploads_;
  std::optional<monitoring::Monitoring> engine_;
  OnDestroy forget_answered_;  // takes the client's answered hook off the engine

  std::optional<snapshot::Worker> snap_worker_;
  std::optional<upload::Worker> up_worker_;
  std::optional<restore::Worker> rest_worker_;

  std::optional<core::Core> auth_;
  OnDestroy end_before_core_;  // ends workerCtx, under which the core's tasks run
  std::optional<core::CoreAdapter> auth_adapter_;
  std::optional<MonitoringAdapter> mon_adapter_;

  std::optional<rpc::Server> server_;
  std::optional<ProposalReader> proposals_;
  std::optional<EventBridge> bridge_;

  std::optional<observability::ClientMetricsHandle> metrics_;
  OnDestroy shutdown_metrics_;  // the last export, then no process-wide recorder
  std::unique_ptr<RuntimeMetrics> runtime_metrics_;

  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<MetricsServer> metrics_http_;

  OnDestroy forget_server_;  // a forced stop from now on finds no server to ask
  std::unique_ptr<FileRotator> rotator_;

  // The bus relays what the bridge queued before it fails what is left, so an outcome the bridge
  // recorded as the stop came always reaches the watchers.
  Context bridge_done_;
  CancelFunc end_bridge_;
  WaitGroup tasks_;
  OnDestroy wait_tasks_;  // ends workerCtx, then waits for every task
};

Service::Service(const Context& proc, const Context& force, tray::Tray* tray, Seams seams)
    : proc_(proc), force_(force), tray_(tray), seams_(std::move(seams)) {
  std::tie(worker_ctx_, end_workers_) = WithCancel(Background());
  std::tie(drain_ctx_, close_drain_) = WithCancel(Background());
  end_workers_last_ = end_workers_;
}

void Service::StartDrain() {
  std::call_once(drain_once_, [&] {
    draining_->store(true);
    close_drain_();
  });
}

void Service::ForceShutdown() {
  StartDrain();
  {
    std::lock_guard lock(abandon_mu_);
    if (!abandoned_) abandoned_ = list_active_ ? list_active_() : std::vector<v2::Operation>{};
  }
  end_workers_();
}

bool Service::Idle() {
  return !snap_worker_->IsBusy() && !up_worker_->IsBusy() && !rest_worker_->IsBusy() && snap_reqs_.Size() == 0 &&
         upload_reqs_.Size() == 0 && restore_reqs_.Size() == 0 && server_->ListActiveOperations().empty();
}

Error Service::Run() {
  if (Error err = Start(); !err.ok()) return err;
  DrainAndStop();
  return {};
}

Error Service::Start() {
  force_watch_ = Go("force-watch", [this] {
    Select sel;
    sel.Done(force_, [this] { ForceShutdown(); });
    sel.Done(worker_ctx_, [] {});
    sel.Wait();
  });
  join_force_watch_ = [this] {
    end_workers_();
    force_watch_.Join();
  };

  cfg_ = LoadConfig();

  const std::string log_path = path::Join(logdir::Dir(), "vn-service.log");
  if (auto w = logfile::Open(log_path)) {
    log_writer_ = *w;
    SetLogSinks({std::make_shared<ConsoleSink>(), std::make_shared<JsonLineSink>(log_writer_)});
    Log().Info("log file opened", {F("log_file", log_path)});
  } else {
    std::fprintf(stderr, "vn-service: cannot open log file %s: %s\n", Quote(log_path).c_str(),
                 w.error().Text().c_str());
  }
  close_log_ = [this] {
    if (!log_writer_) return;
    SetLogSinks({std::make_shared<ConsoleSink>()});
    // The last way out: nothing is left to do about a log file that does not close cleanly.
    IgnoreError(log_writer_->Close());
  };

  const LogLevel level = *ApplyLogLevel(cfg_.LogLevel);
  Log().Info("vn-service starting",
             {F("version", kVersion), F("build_commit", kBuildCommit), F("build_time", kBuildTime)});
  Log().Info("config", {F("api_url", RedactURL(cfg_.APIUrl)), F("state_dir", cfg_.StateDir),
                        F("log_level", LevelName(level)), F("config_dir", cfg_.ConfigDir),
                        F("ipc_path", ipc::SocketPath()), F("log_dir", logdir::Dir())});

  auto ks = keystore::New(cfg_.StateDir);
  if (!ks) return Errorf("keystore init: %w", ks.error());
  ks_ = *ks;
  auto st = store::Open(cfg_.StateDir);
  if (!st) return Errorf("store open: %w", st.error());
  st_ = *st;
  auto client = restapi::NewGeneratedClient(cfg_.APIUrl, "vn-service", kVersion);
  if (!client) return client.error();
  client_ = *client;
  catalog_access_ = catalog::NewAPICatalog(client_);

  cache_dir_ = path::Join(cfg_.StateDir, "cache");

  monitoring::Monitoring::Deps engine_deps;
  engine_deps.st = st_;
  engine_deps.client = client_;
  engine_deps.snapshotReqs = snap_reqs_;
  engine_deps.events = mon_events_;
  engine_deps.uploads = &uploads_;
  engine_deps.watcherFactory = [](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> {
    auto w = monitor::Watcher::New(Background());
    if (!w) return std::unexpected(w.error());
    return std::shared_ptr<monitor::WatcherIface>(*w);
  };
  engine_.emplace(std::move(engine_deps));
  // After an outage, the first answer any caller gets resumes the engine's catalog reads at once.
  client_->SetAnsweredHook([this] { engine_->BackendAnswered(); });
  forget_answered_ = [this] { client_->SetAnsweredHook(nullptr); };

  snapshot::WorkerConfig snap_cfg;
  snap_cfg.CacheDir = cache_dir_;
  snap_cfg.SnapshotReqs = snap_reqs_;
  snap_cfg.SelfHealCh = snap_reqs_;
  snap_cfg.UploadReqs = upload_reqs_;
  snap_cfg.SelfHealDelay = seams_.self_heal_delay.count() > 0 ? seams_.self_heal_delay : std::chrono::seconds(30);
  snap_cfg.Recorder = &*engine_;
  snap_cfg.Events = snapshot_events_;
  snap_cfg.Ledger = &uploads_;
  // A save whose upload failed is captured again as the engine sees it then; not once the engine
  // has stopped (signed out), nor for a save it no longer monitors, nor while its game is paused.
  snap_cfg.RequestFor = [this](int64_t game_id, const std::string& save_id) -> Result<snapshot::SnapshotRequest> {
    auto running = engine_->monitoringContext();
    if (!running || running->Err()) return Fail(Error::New("monitoring is not running"));
    return engine_->RetryRequest(game_id, save_id);
  };
  // A manual snapshot asks the backend what it holds of the save before its build: an entry may
  // have been deleted on another machine, or stored in an earlier session.
  snap_cfg.StoredSnapshotIDs = [this](const Context& ctx, int64_t game_id, const std::string& save_id) {
    return engine_->StoredSnapshotIDs(ctx, game_id, save_id);
  };
  snap_worker_.emplace(std::move(snap_cfg));

  upload::WorkerConfig up_cfg;
  up_cfg.UploadReqs = upload_reqs_;
  up_cfg.Client = client_;
  up_cfg.Events = upload_events_;
  up_cfg.Recorder = &*engine_;
  up_cfg.Ledger = &uploads_;
  up_worker_.emplace(std::move(up_cfg));

  restore::WorkerConfig rest_cfg;
  rest_cfg.RestoreReqs = restore_reqs_;
  rest_cfg.Client = client_;
  rest_cfg.Events = restore_events_;
  rest_cfg.Engine = restoreEngineHooks(*engine_);
  rest_cfg.JournalPath = restore::JournalPath(cfg_.StateDir);
  rest_cfg.AfterCommit = seams_.restore_after_commit;
  rest_worker_.emplace(std::move(rest_cfg));

  auth_.emplace(ks_, st_, client_, std::make_shared<EngineLifecycle>(*engine_));
  end_before_core_ = end_workers_;
  auth_->SetAuthChangedHook([events = events_](const core::AuthStatus& status) {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_AUTH_CHANGED);
    *ev.mutable_auth_state() = core::ToAuthState(status);
    events.TrySend(std::move(ev));
  });
  auth_adapter_.emplace(*auth_);

  mon_adapter_.emplace(*engine_, cfg_.StateDir);

  server_.emplace(&*auth_adapter_, &*mon_adapter_, catalog_access_.get(), snap_reqs_, restore_reqs_, events_);
  proposals_.emplace(client_);
  server_->SetLayoutProposalReader(&*proposals_);
  server_->SetLocationProposalReader(&*proposals_);

  bridge_.emplace(mon_events_, snapshot_events_, upload_events_, restore_events_, events_,
                  std::make_shared<BridgeServer>(*server_), std::make_shared<BridgeMonitoring>(*mon_adapter_));
  server_->SetActiveAutoOpsProvider([this] { return bridge_->ActiveAutoOps(); });

  // Metrics. The endpoint is bound only after the socket check, so a second instance reports that
  // it is already running rather than a port clash.
  auto metrics = observability::InitClientMetrics(worker_ctx_, !OsGetenv("VN_METRICS_EXPOSE").empty());
  if (!metrics) return Errorf("client metrics init: %w", metrics.error());
  metrics_ = std::move(*metrics);
  observability::SetClientMetrics(metrics_->Metrics);
  shutdown_metrics_ = [this] {
    // Best effort on the way out: the last export's failure changes nothing about the stop.
    IgnoreError(metrics_->Shutdown(Background()));
    observability::SetClientMetrics(nullptr);
  };
  if (metrics_->OTLPEnabled) {
    if (auto rm = RuntimeMetrics::Start(worker_ctx_, metrics_->provider.get())) {
      runtime_metrics_ = std::move(*rm);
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
  listener_ = std::move(*listener);
  // Ours now: leftovers of an earlier run can go.
  CleanupCacheDir(cache_dir_);

  if (metrics_->PrometheusHTTP) {
    std::string addr = OsGetenv("VN_METRICS_LISTEN");
    if (addr.empty()) addr = "127.0.0.1:9090";
    auto m = MetricsServer::Listen(addr, metrics_->PrometheusHTTP);
    if (!m) return m.error();
    metrics_http_ = std::move(*m);
    Log().Info("metrics exposed at /metrics", {F("listen", addr)});
  }

  {
    std::lock_guard lock(abandon_mu_);
    list_active_ = [this] { return server_->ListActiveOperations(); };
  }
  forget_server_ = [this] {
    std::lock_guard lock(abandon_mu_);
    list_active_ = nullptr;
  };
  server_->SetShutdownFunc([this](bool f) { f ? ForceShutdown() : StartDrain(); });
  server_->SetDraining(draining_);
  server_->SetBuildInfo(kVersion, kBuildCommit, kBuildTime);
  server_->SetAPIURL(RedactURL(cfg_.APIUrl));
  if (log_writer_) {
    rotator_ = std::make_unique<FileRotator>(log_writer_);
    server_->SetLogRotator(rotator_.get());
  }

  std::tie(bridge_done_, end_bridge_) = WithCancel(Background());
  wait_tasks_ = [this] {
    end_workers_();
    tasks_.Wait();
  };
  tasks_.Go("snapshot-worker", [this] { snap_worker_->Run(worker_ctx_); });
  tasks_.Go("upload-worker", [this] { up_worker_->Run(worker_ctx_); });
  tasks_.Go("restore-worker", [this] { rest_worker_->Run(worker_ctx_); });
  tasks_.Go("event-bridge", [this] {
    bridge_->Run(worker_ctx_);
    end_bridge_();
  });
  tasks_.Go("rpc-event-bus", [this] { server_->RunEventBus(worker_ctx_, bridge_done_); });

  if (Error err = auth_->Start(worker_ctx_)) return Errorf("core start: %w", err);

  tasks_.Go("rpc-serve", [this] { server_->Serve(worker_ctx_, *listener_); });

  if (tray_) {
    tray::Service svc;
    svc.workerCtx = worker_ctx_;
    svc.signedIn = [this] { return auth_->GetAuthStatus().LoggedIn; };
    svc.manualOperationsActive = [this] { return !server_->ListActiveOperations().empty(); };
    svc.games = [this] {
      std::vector<tray::GameView> out;
      for (const auto& g : engine_->ListMonitoredGames()) out.push_back({g.GameID, g.Paused});
      return out;
    };
    svc.pauseGame = [this](int64_t id) { return engine_->PauseGame(id); };
    svc.resumeGame = [this](int64_t id) { return engine_->ResumeGame(id); };
    tray_->Ready(std::move(svc));
  }

  Log().Info("vn-service ready");
  return {};
}

void Service::DrainAndStop() {
  {
    Select sel;
    sel.Done(proc_, [this] { StartDrain(); });
    sel.Done(drain_ctx_, [] {});
    sel.Wait();
  }
  StartDrain();
  Log().Info("vn-service shutting down (draining)", {F("uptime", Uptime())});
  engine_->Stop();

  for (;;) {
    // A forced stop may come while the engine stops, and end the work it cuts short before this
    // loop looks: it is a forced stop all the same.
    bool forced = worker_ctx_.IsDone();
    if (!forced) {
      if (Idle()) break;
      Select sel;
      sel.Done(worker_ctx_, [&] { forced = true; });
      sel.WaitFor(std::chrono::milliseconds(500));
    }
    if (forced) {
      std::vector<v2::Operation> active;
      {
        std::lock_guard lock(abandon_mu_);
        if (abandoned_) active = *abandoned_;
      }
      Log().Warn("forced shutdown; cancelling in-flight work", {F("active_ops", active.size())});
      for (const auto& op : active) {
        Log().Warn("abandoning operation", {F("op_id", op.op_id()), F("kind", v2::OperationKind_Name(op.kind())),
                                            F("game_id", op.game_id()), F("save_id", op.save_id())});
      }
      break;
    }
  }

  end_workers_();
  tasks_.Wait();
  CleanupCacheDir(cache_dir_);
  Log().Info("vn-service stopped", {F("uptime", Uptime())});
}

}  // namespace

Error Run(const Context& proc, const Context& force, tray::Tray* tray, const Seams& seams) {
  Service service(proc, force, tray, seams);
  return service.Run();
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
