// vn-service with the seams the end-to-end tests step in through, set from its environment. Only
// the tests build and run it; the released vn-service sets no seam.
//
//   VN_TEST_RESTORE_PAUSE=<file>  a restore whose swap has committed creates <file>, then waits
//                                 forever before it deletes the old copies, so a test can kill the
//                                 service at that moment.
//   VN_TEST_SELF_HEAL_DELAY=<d>   the pause before a capture is tried again (files changed under
//                                 it, or its upload failed), e.g. "1s", in place of 30 s.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "service.h"

int main() {
  vn::service::Seams seams;
  if (std::string marker = vn::OsGetenv("VN_TEST_RESTORE_PAUSE"); !marker.empty()) {
    seams.restore_after_commit = [marker] {
      // A marker that cannot be written leaves the test waiting for it: it says why.
      if (vn::Error err = vn::AtomicWriteFile(marker, "paused\n", 0600); !err.ok()) {
        std::fprintf(stderr, "vn-service-seams: %s\n", err.Text().c_str());
      }
      for (;;) ::pause();
    };
  }
  if (std::string delay = vn::OsGetenv("VN_TEST_SELF_HEAL_DELAY"); !delay.empty()) {
    auto d = vn::ParseDuration(delay);
    if (!d) {
      std::fprintf(stderr, "vn-service-seams: VN_TEST_SELF_HEAL_DELAY: %s\n", d.error().Text().c_str());
      return 2;
    }
    seams.self_heal_delay = *d;
  }
  return vn::service::Main(seams);
}
