// Benchmark driver: builds one forced snapshot of a folder into a cache folder and prints what it
// built. Used by scripts/bench.d/snapshot, which times it against the standard tools.
//   snapshot_bench <save folder> <cache folder>
#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "base/log.h"
#include "snapshot/build.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: snapshot_bench <save folder> <cache folder>\n");
    return 2;
  }
  vn::SetLogLevel(vn::LogLevel::kWarn);
  vn::snapshot::SnapshotRequest req;
  req.SaveID = "bench";
  req.GameID = 1;
  req.MonitoredLocation = argv[1];
  req.Force = true;
  req.Trigger = vn::snapshot::TriggerManual;
  auto start = std::chrono::steady_clock::now();
  auto built = vn::snapshot::BuildSnapshot(vn::Background(), argv[2], req);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!built) {
    std::fprintf(stderr, "snapshot_bench: %s\n", built.error().Text().c_str());
    return 1;
  }
  std::printf("snapshot_id=%s files=%lld bytes=%lld archive_bytes=%lld seconds=%.3f\n", built->SnapshotID.c_str(),
              static_cast<long long>(built->Manifest.FileCount), static_cast<long long>(built->DiskSizeBytes),
              static_cast<long long>(built->ArchiveSizeBytes), secs);
  vn::IgnoreError(vn::RemoveAll(built->ArchivePath));  // an archive left behind changes no figure
  return 0;
}
