// vn-restore-bench: the service's own pipeline for scripts/bench.d/restore, against a running
// vn-fake-backend.
//
//   vn-restore-bench upload BASE_URL SAVE_DIR CACHE_DIR COPY   captures SAVE_DIR, keeps a copy of the
//                                                              archive at COPY, uploads it with the
//                                                              upload worker; prints "ID SECONDS"
//                                                              (SECONDS: the upload alone)
//   vn-restore-bench url BASE_URL ID                           prints a download URL of the entry
//   vn-restore-bench restore BASE_URL ID DEST                  restores the entry over DEST; prints
//                                                              the seconds of the restore alone
#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/task.h"
#include "fakebackend/bench_client.h"
#include "restapi/restapi.h"
#include "restore/worker.h"
#include "snapshot/build.h"
#include "upload/upload.h"

namespace {

// Reports the message on stderr and returns 1, so each caller can hand the result straight back as
// the process exit status.
int Die(const std::string& what) {
  std::fprintf(stderr, "vn-restore-bench: %s\n", what.c_str());
  return 1;
}

// GameID 10 and SaveID "bench" here must match the values the restore command sets, since both
// commands refer to the same entry.
int Upload(const std::shared_ptr<vn::restapi::ClientIface>& client, const std::string& save_dir,
           const std::string& cache_dir, const std::string& copy) {
  vn::snapshot::SnapshotRequest req;
  req.GameID = 10;
  req.SaveID = "bench";
  req.MonitoredLocation = save_dir;
  req.Trigger = vn::snapshot::TriggerManual;
  auto built = vn::snapshot::BuildSnapshot(vn::Background(), cache_dir, req);
  if (!built) return Die(built.error().Text());
  // A successful build with no archive path is still treated as a failure, because there is
  // nothing to copy or upload.
  if (built->ArchivePath.empty()) return Die("nothing was built");
  auto bytes = vn::ReadFile(built->ArchivePath);
  if (!bytes) return Die(bytes.error().Text());
  // The copy is written before the timer starts, so its file I/O is not counted in the printed
  // upload seconds.
  if (vn::Error err = vn::AtomicWriteFileNoDirSync(copy, *bytes, 0644)) return Die(err.Text());

  vn::Chan<vn::snapshot::BuiltArchive> queue(4);
  vn::Chan<vn::upload::Event> events(1024);
  vn::upload::Worker worker({.UploadReqs = queue, .Client = client, .Events = events});
  auto [ctx, cancel] = vn::WithCancel(vn::Background());
  vn::Task task = vn::Go("upload-worker", [&, ctx = ctx] { worker.Run(ctx); });
  // The clock starts only after the worker task is launched, so the time covers just the send and
  // the wait for the result event.
  const auto start = std::chrono::steady_clock::now();
  queue.TrySend(*built);
  vn::upload::Event done;
  // With the Background context there is no timeout: events of other kinds and failed receives are
  // skipped until a history-entry update arrives.
  for (;;) {
    auto ev = events.Recv(vn::Background());
    if (ev && ev->Kind == vn::upload::kEventHistoryEntryUpdated) {
      done = *ev;
      break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The task captures the worker and channels by reference, so it is cancelled and joined before
  // they go out of scope.
  cancel();
  task.Join();
  if (done.Err) return Die(done.Err.Text());
  std::printf("%lld %.3f\n", static_cast<long long>(done.HistoryID), took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This only rejects fewer than four arguments; each command checks its exact count below.
  if (argc < 4) return Die("usage: upload BASE SAVE CACHE COPY | url BASE ID | restore BASE ID DEST");
  const std::string cmd = argv[1], base = argv[2];
  auto client = vn::fakebackend::SignedInClient(base, "vn-restore-bench");
  if (!client) return Die(client.error().Text());
  if (cmd == "upload" && argc == 6) return Upload(*client, argv[3], argv[4], argv[5]);
  if (cmd == "url" && argc == 4) {
    // A non-numeric ID makes std::stoll throw instead of returning an error.
    auto url = (*client)->GetDownloadURL(vn::Background(), std::stoll(argv[3]));
    if (!url) return Die(url.error().Text());
    std::printf("%s\n", url->DownloadURL.c_str());
    return 0;
  }
  if (cmd == "restore" && argc == 5) {
    vn::restore::Worker worker({.Client = *client});
    vn::restore::RestoreRequest req;
    req.GameID = 10;
    req.SaveID = "bench";
    req.HistoryID = std::stoll(argv[3]);
    req.DestinationPath = argv[4];
    req.Force = true;
    const auto start = std::chrono::steady_clock::now();
    if (vn::Error err = worker.DoRestore(vn::Background(), req)) return Die(err.Text());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
    return 0;
  }
  // Also reached when a known command has the wrong number of arguments.
  return Die("unknown command " + cmd);
}
