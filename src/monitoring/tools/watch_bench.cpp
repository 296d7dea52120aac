// The benchmark driver that scripts/bench.d/watch runs over a prepared save root:
//   watch_bench ROOT STATE_DIR IDLE_SECONDS
// prints "setup_ms=... watches=... delay_ms=... debounce_ms=... idle_cpu_ms=...": the time to
// watch the whole tree, the delay from a write to its snapshot request (1 s debounce), and the
// engine's CPU time while nothing changes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "monitor/watcher.h"
#include "monitoring/monitoring.h"
#include "store/store.h"

using namespace vn;
using namespace std::chrono_literals;

namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

int Die(const std::string& what) {
  std::fprintf(stderr, "watch_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Die("usage: watch_bench ROOT STATE_DIR IDLE_SECONDS");
  const std::string root = argv[1];
  const std::string stateDir = argv[2];
  const int idleSeconds = std::stoi(argv[3]);
  ScopedLogCapture logs(LogLevel::kInfo);  // keeps the engine's records off the terminal

  // 1. Watch set-up of the whole tree.
  size_t watches = 0;
  double setupMs = 0;
  {
    auto w = monitor::Watcher::New(Background());
    if (!w) return Die(w.error().Text());
    auto t0 = std::chrono::steady_clock::now();
    if (Error e = (*w)->AddRoot(1, "bench", root, true, true, monitor::EventQueue(64), {})) return Die(e.Text());
    setupMs = Ms(std::chrono::steady_clock::now() - t0);
    watches = (*w)->WatchedPaths();
    if (Error e = (*w)->Close()) return Die(e.Text());
  }

  // 2. The engine over the same root: one save, a 1 s debounce.
  auto st = store::Open(stateDir);
  if (!st) return Die(st.error().Text());
  (void)(*st)->Load();
  Chan<snapshot::SnapshotRequest> reqs(64);
  monitoring::Monitoring::Deps deps;
  deps.st = *st;
  deps.snapshotReqs = reqs;
  deps.watcherFactory = [](const Context& ctx) -> Result<std::shared_ptr<monitor::WatcherIface>> {
    auto w = monitor::Watcher::New(ctx);
    if (!w) return Fail(w.error());
    return std::shared_ptr<monitor::WatcherIface>(*w);
  };
  monitoring::Monitoring m(std::move(deps));
  if (Error e = m.startRuntime(Background())) return Die(e.Text());
  monitoring::MonitoredGameInput in;
  in.GameID = 1;
  in.GameName = "bench";
  in.DebounceSeconds = 1;
  in.Body = R"({"discover":"singleton"})";
  in.MonitoredPath = root;
  auto parts = monitoring::buildMonitoredGameParts(in);
  if (!parts) return Die(parts.error().Text());
  auto g = std::make_shared<monitoring::MonitoredGame>();
  g->gameMeta = parts->GameMeta;
  g->pathStates = parts->PathStates;
  m.insertGame(g);
  m.startMonitoringForGame(1);
  auto [ctx, cancel] = WithTimeout(Background(), 120s);
  if (!reqs.Recv(ctx)) return Die("no request after the start");  // the baseline check's capture

  auto t0 = std::chrono::steady_clock::now();
  std::ofstream(root + "/written-by-bench.sav", std::ios::app) << "x";
  if (!reqs.Recv(ctx)) return Die("no request after the write");
  double delayMs = Ms(std::chrono::steady_clock::now() - t0);
  // The write's handling ends with the root's re-enumeration; idle starts after it.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       logs->FindAll("monitoring: root handler: re-enumeration complete").empty();) {
    if (std::chrono::steady_clock::now() > until) return Die("no re-enumeration after the write");
    std::this_thread::sleep_for(1ms);
  }

  // 3. Idle: nothing changes, nothing should run.
  double cpu0 = CpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double idleCpuMs = CpuMs() - cpu0;
  cancel();
  m.Stop();

  std::printf("setup_ms=%.1f watches=%zu delay_ms=%.1f debounce_ms=1000 idle_cpu_ms=%.1f\n", setupMs, watches, delayMs,
              idleCpuMs);
  return 0;
}
