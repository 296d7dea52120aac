// The benchmark driver that scripts/bench.d/rpc runs: serves the RPC server on a real socket with
// stand-in collaborators and times GetStatus round trips (beside a raw Unix-socket echo round trip
// as the floor), then fans events out to several watchers.
//   rpc_bench <round trips> <watchers> <events per watcher>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "base/files.h"
#include "base/log.h"
#include "base/task.h"
#include "cli/client.h"
#include "platform/ipc/ipc.h"
#include "rpc/service.h"

namespace v2 = vn::client::v2;
using namespace vn;

namespace {

// Core whose every call succeeds and whose auth state is always a logged-in user, so the server
// can answer requests without any sign-in step.
class SignedIn : public rpc::CoreIface {
 public:
  Result<v2::AuthState> ConsumeLoginAction(const Context&, const v2::ConsumeLoginActionRequest&) override { return State(); }
  Result<v2::CreateLoginActionResponse> CreateLoginAction(const Context&, const v2::CreateLoginActionRequest&) override {
    return v2::CreateLoginActionResponse();
  }
  Result<AuthStatus> GetAuthStatus(const Context&) override { return AuthStatus{State(), true}; }
  Result<v2::GetLoginActionResponse> GetLoginAction(const Context&, const v2::GetLoginActionRequest&) override {
    return v2::GetLoginActionResponse();
  }
  Result<v2::AuthState> Login(const Context&, const v2::LoginRequest&) override { return State(); }
  Error Logout(const Context&) override { return {}; }
  static v2::AuthState State() {
    v2::AuthState s;
    s.set_logged_in(true);
    s.set_user_email("bench@example.com");
    return s;
  }
};

// Takes the samples by value so sorting leaves the caller's order alone; the index is p times the
// count, clamped to the last element. With 100 samples, p 0.5 picks index 50 and p 0.99 picks
// index 99. Needs at least one sample.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double MicrosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The floor: one small message each way over a Unix socket pair, echoed by another thread.
std::vector<double> EchoRoundTrips(int n) {
  // sv[0] is the timed side; sv[1] belongs to the echo thread.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  // Writes back exactly what each read returned, so a 32-byte message that arrives in pieces is
  // echoed in the same pieces. The thread ends on end-of-file or any short write.
  std::thread echo([fd = sv[1]] {
    char buf[64];
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0 || ::write(fd, buf, k) != k) return;
    }
  });
  std::vector<double> out;
  // The whole 32-byte buffer is sent, not just the text, so each trip moves 32 bytes each way.
  char msg[32] = "GetStatus", back[32];
  for (int i = 0; i < n; i++) {
    auto t0 = std::chrono::steady_clock::now();
    if (::write(sv[0], msg, sizeof msg) != sizeof msg) std::abort();
    size_t got = 0;
    // A stream socket may return fewer bytes than asked, so reading loops until all 32 are back.
    while (got < sizeof back) {
      ssize_t k = ::read(sv[0], back + got, sizeof back - got);
      if (k <= 0) std::abort();
      got += k;
    }
    out.push_back(MicrosSince(t0));
  }
  ::close(sv[0]);
  // Joined only after sv[0] is closed: that close is what makes the echo thread's read return 0;
  // joining first would hang.
  echo.join();
  ::close(sv[1]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rpc_bench <round trips> <watchers> <events per watcher>\n");
    return 2;
  }
  // atoi turns a non-numeric argument into 0.
  const int trips = std::atoi(argv[1]), watchers = std::atoi(argv[2]), events = std::atoi(argv[3]);
  SetLogLevel(LogLevel::kWarn);
  // mkdtemp fills in the X's in place, so tmpl then names the new folder.
  char tmpl[] = "/tmp/vn-bench-rpc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  // The socket path goes under this folder and is set in the environment before Listen and the
  // dial both run.
  const std::string root = tmpl;
  ::setenv("VN_IPC_PATH", (root + "/run/vn.sock").c_str(), 1);

  SignedIn core;
  // Capacity 64; the fan-out loop keeps the producer at most 32 events ahead of the slowest
  // watcher.
  Chan<v2::Event> bus(64);
  rpc::Server server(&core, nullptr, nullptr, Chan<snapshot::SnapshotRequest>(64), Chan<restore::RestoreRequest>(4), bus);
  auto listener = ipc::Listen();
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Text().c_str());
    return 1;
  }
  // One cancellable context is shared by both server tasks and by every bus.Send, so cancel()
  // stops all of them.
  auto [ctx, cancel] = WithCancel(Background());
  Task bus_task = Go("rpc-event-bus", [&server, ctx = ctx] { server.RunEventBus(ctx); });
  Task serve_task = Go("rpc-serve", [&server, ctx = ctx, l = listener->get()] { server.Serve(ctx, *l); });
  auto client = cli::DialVarnel();
  if (!client) {
    std::fprintf(stderr, "dial: %s\n", client.error().Text().c_str());
    return 1;
  }

  // GetStatus round trips (after a warm-up that opens the connection).
  std::vector<double> ours;
  // The first 20 calls are made but not timed, leaving exactly trips samples.
  for (int i = 0; i < trips + 20; i++) {
    // A gRPC ClientContext serves one call only, so each trip gets a new one.
    grpc::ClientContext c;
    v2::GetStatusResponse r;
    auto t0 = std::chrono::steady_clock::now();
    if (!(*client)->GetStatus(&c, v2::GetStatusRequest(), &r).ok()) return 1;
    if (i >= 20) ours.push_back(MicrosSince(t0));
  }
  std::vector<double> echo = EchoRoundTrips(trips);
  // The ratio is echo over ours at p50, so 1.0 means no overhead above the raw socket; echo 10 us
  // against ours 50 us prints 0.200.
  std::printf("getstatus  ours p50 %.1f us  p99 %.1f us | unix echo p50 %.1f us  p99 %.1f us | ratio p50 %.3f\n",
              Percentile(ours, 0.5), Percentile(ours, 0.99), Percentile(echo, 0.5), Percentile(echo, 0.99),
              Percentile(echo, 0.5) / Percentile(ours, 0.5));

  // Fan-out: every watcher reads on its own stream; the producer never runs more than half a
  // queue ahead of the slowest watcher, so none of them should lose anything.
  std::vector<std::atomic<int64_t>> received(watchers);
  std::atomic<int64_t> lost{0};
  // Held through unique_ptr so each context keeps its address as the vector grows; each must
  // outlive its stream.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::thread> readers;
  for (int w = 0; w < watchers; w++) {
    ctxs.push_back(std::make_unique<grpc::ClientContext>());
    auto stream = (*client)->WatchEvents(ctxs.back().get(), v2::WatchEventsRequest());
    // Blocks until the server has sent this stream's initial metadata, before any event is
    // produced.
    stream->WaitForInitialMetadata();
    // Each reader owns its stream and counts ordinary events per watcher; an EVENTS_LOST event
    // adds its count to lost instead.
    readers.emplace_back([&, w, s = std::move(stream)] {
      v2::Event ev;
      while (s->Read(&ev)) {
        if (ev.event_type() == v2::EVENT_TYPE_EVENTS_LOST) lost += ev.events_lost().lost_count();
        else received[w]++;
      }
      (void)s->Finish();
    });
  }
  // Minimum delivered count across watchers; with zero watchers it is INT64_MAX, so the producer
  // never waits and the final wait ends at once.
  auto slowest = [&] {
    int64_t m = INT64_MAX;
    for (auto& r : received) m = std::min<int64_t>(m, r.load());
    return m;
  };
  auto t0 = std::chrono::steady_clock::now();
  // The producer yields while it is 32 or more ahead of the slowest watcher: at i 40 with the
  // slowest at 8, it waits.
  for (int i = 0; i < events; i++) {
    while (i - slowest() >= 32) std::this_thread::yield();
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_SAVE_UPDATED);
    ev.set_game_id(i + 1);
    // A truthy result from Send ends the run with status 1.
    if (bus.Send(ctx, std::move(ev))) return 1;
  }
  while (slowest() < events && lost.load() == 0) std::this_thread::yield();
  // The clock stops once every watcher has every event, or as soon as any loss is reported.
  const double secs = MicrosSince(t0) / 1e6;
  std::printf("watch      %d watchers x %d events in %.3f s (%.0f deliveries/s), lost %lld\n", watchers, events, secs,
              static_cast<double>(watchers) * events / secs, static_cast<long long>(lost.load()));

  // Readers are joined last, after both server tasks have returned.
  cancel();
  bus_task.Join();
  serve_task.Join();
  for (auto& r : readers) r.join();
  IgnoreError(RemoveAll(root));  // a folder left in /tmp changes no figure
  // Any reported loss makes the exit status 1.
  return lost.load() == 0 ? 0 : 1;
}
