// vn-fake-backend: the test stand-in for the backend, for end-to-end runs. Serves on 127.0.0.1 on a
// free port and prints its base URL as the first line of standard output; stops on SIGINT/SIGTERM.
//
//   vn-fake-backend [--catalog FILE] [--token-lifetime SECONDS] [--base-path /PREFIX]
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fakebackend/fake_backend.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A test's stand-in goes when whatever started it goes, even if that crashed: left running, it
  // would keep the test runner's output open.
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  vn::fakebackend::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vn-fake-backend: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--catalog") {
      std::ifstream in(next());
      std::stringstream buf;
      buf << in.rdbuf();
      opts.catalog_json = buf.str();
    } else if (arg == "--token-lifetime") {
      opts.token_lifetime = std::chrono::seconds(std::stoll(next()));
    } else if (arg == "--base-path") {
      opts.base_path = next();
    } else {
      std::fprintf(stderr, "vn-fake-backend: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  vn::fakebackend::FakeBackend backend(opts);
  if (vn::Error err = backend.Start()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", backend.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  backend.Stop();
  return 0;
}
