/*
 * Starts a detached task that reads script lines from standard input, hands each to the runner and
 * writes the runner's reply line to standard output, waiting for each reply before it reads the
 * next line.
 */
#include "shell/testdriver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"

namespace vn::gui {
namespace {

// Retries partial writes and EINTR; any other failure drops the rest of the line.
void WriteLine(std::string line) {
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Failure(std::string_view message) {
  JsonWriter w;
  w.BeginObject().Member("ok", false).Member("error", message).EndObject();
  return w.Take();
}

}  // namespace

bool MaybeStartTestDriver(ScriptRunner run) {
  // Only the exact value "stdio" turns the driver on.
  if (OsGetenv(kTestDriverEnv) != "stdio") return false;
  Log().Warn("test driver on: scripts from standard input run in the page");
  Go("test-driver", [run = std::move(run)] {
    char* line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, stdin) > 0) {
      auto body = ParseJson(line);
      if (!body || !body->is_string()) {
        WriteLine(Failure("a line must be one JSON string"));
        continue;
      }
      // The promise sits behind a shared pointer so that the done callback stays copyable, as
      // std::function requires.
      auto reply = std::make_shared<std::promise<std::string>>();
      auto replied = reply->get_future();
      run(body->get<std::string>(), [reply](std::string r) { reply->set_value(std::move(r)); });
      // Blocking here is what keeps scripts running one at a time, in the order read.
      WriteLine(replied.get());
    }
    std::free(line);
  }).Detach();
  return true;
}

}  // namespace vn::gui
