// vn-extract-bench ARCHIVE STAGING_DIR
//   validates ARCHIVE and extracts it into STAGING_DIR/extract, exactly as a restore does before
//   its swap.
// vn-extract-bench build SAVE CACHE_DIR
//   captures the save at SAVE into an archive in CACHE_DIR and prints the archive's path.
#include <cstdio>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "restore/extract.h"
#include "snapshot/build.h"

int main(int argc, char** argv) {
  vn::SetLogLevel(vn::LogLevel::kWarn);
  if (argc == 4 && std::string_view(argv[1]) == "build") {
    vn::snapshot::SnapshotRequest req;
    req.GameID = 1;
    req.SaveID = "bench";
    req.MonitoredLocation = argv[2];
    req.Force = true;
    auto built = vn::snapshot::BuildSnapshot(vn::Background(), argv[3], req);
    if (!built) {
      std::fprintf(stderr, "vn-extract-bench: %s\n", built.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", built->ArchivePath.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: vn-extract-bench ARCHIVE STAGING_DIR | vn-extract-bench build SAVE CACHE_DIR\n");
    return 2;
  }
  auto out = vn::restore::ValidateAndExtract(vn::Background(), argv[1], argv[2], "");
  if (!out) {
    std::fprintf(stderr, "vn-extract-bench: %s\n", out.error().Text().c_str());
    return 1;
  }
  return 0;
}
