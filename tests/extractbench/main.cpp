// vn-extract-bench ARCHIVE STAGING_DIR: validates ARCHIVE and extracts it into STAGING_DIR/extract,
// exactly as a restore does before its swap.
#include <cstdio>

#include "base/context.h"
#include "restore/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vn-extract-bench ARCHIVE STAGING_DIR\n");
    return 2;
  }
  auto out = vn::restore::ValidateAndExtract(vn::Background(), argv[1], argv[2], "");
  if (!out) {
    std::fprintf(stderr, "vn-extract-bench: %s\n", out.error().Text().c_str());
    return 1;
  }
  return 0;
}
