#include "frame.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/servicestart.h"
#include "platform/ipc/ipc.h"
#include "service_start.h"

namespace vn::vncli {

const char* const Version = VN_VERSION;
const char* const BuildCommit = VN_BUILD_COMMIT;
const char* const BuildTime = VN_BUILD_TIME;

namespace {

constexpr std::string_view kNotRunning =
    "vn-service is not running; start it with `vn service start` or ensure vn and vn-service are in the same "
    "directory for auto-start.";

std::mutex g_restore_mu;
std::function<void()> g_restore;
std::function<void()> g_resume;

void RestoreTerminal(bool resume) {
  std::lock_guard<std::mutex> lock(g_restore_mu);
  const auto& f = resume ? g_resume : g_restore;
  if (f) f();
}

std::optional<LogLevel> ParseLevel(std::string_view name) {
  static const std::pair<std::string_view, LogLevel> kLevels[] = {
      {"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo},
      {"warn", LogLevel::kWarn},   {"error", LogLevel::kError}, {"fatal", LogLevel::kFatal},
      {"panic", LogLevel::kPanic}, {"disabled", LogLevel::kDisabled}};
  for (const auto& [n, l] : kLevels) {
    if (n == name) return l;
  }
  return std::nullopt;
}

void initLogger() {
  auto console = std::make_shared<ConsoleSink>();
  if (app().globals.verbose) {
    SetLogSinks({console});
    SetLogLevel(LogLevel::kDebug);
    Log().Debug("log level set", {F("level", "debug"), F("source", "--verbose flag")});
    return;
  }
  std::string text = "info", source = "default";
  if (const char* env = ::getenv("VN_LOG_LEVEL"); env && *env) {
    text = env;
    source = "VN_LOG_LEVEL";
  }
  std::optional<LogLevel> level = ParseLevel(ToLowerASCII(text));
  if (!level) {
    // The console writer is not in place yet: this one warning is a JSON line.
    SetLogSinks({std::make_shared<JsonLineSink>(std::shared_ptr<Writer>(&Stderr(), [](Writer*) {}))});
    SetLogLevel(LogLevel::kInfo);
    Log().Warn("unrecognised log level, defaulting to info", {F("VN_LOG_LEVEL", text)});
    level = LogLevel::kInfo;
  }
  SetLogSinks({console});
  SetLogLevel(*level);
  Log().Info("log level set", {F("level", LevelName(*level)), F("source", source), F("version", Version),
                               F("build_commit", BuildCommit), F("build_time", BuildTime)});
}

// Connects to the service, starting it when nothing answers.
Error dialService() {
  Log().Debug("dialing IPC socket", {F("socket", ipc::SocketPath())});
  cli::DialServiceOptions opts;
  opts.client = "vn";
  opts.log = &Log();
  opts.on_dial_failed = [](const Error& err, int retry) {
    if (retry == 0) {
      Log().Debug("IPC dial failed", {Err(err)});
    } else {
      Log().Debug("retry dial failed", {Err(err), F("retry", retry)});
    }
  };
  Error start_err;
  opts.start = [&start_err](const std::string& binary, const cli::StartOptions& start) {
    start_err = startBackground(binary, start, true);
    return start_err;
  };
  auto conn = cli::DialServiceWith<std::shared_ptr<cli::UnaryConn>>(
      opts, []() -> Result<std::shared_ptr<cli::UnaryConn>> { return cli::UnaryConn::Dial(); });
  // A start that failed says why (a socket folder that is not private, ...); the general advice
  // is for a service that was not found or never answered.
  if (!conn) return start_err ? start_err : newCLIError(1, std::string(kNotRunning));
  app().conn = *conn;
  app().client = std::make_unique<cli::UnaryVarnelClient>(*conn);
  Log().Debug("gRPC client established");
  return kOk;
}

// The service group and version only set up logging: they must work while the service is down.
bool Connects(const Command& cmd) {
  const Command* top = &cmd;
  while (top->parent && top->parent->parent) top = top->parent;
  return top->Name() != "service" && top->Name() != "version";
}

void runSignalThread() {
  std::thread([set = HandledSignals()] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      RestoreTerminal(false);
      // Stop or end the way an unhandled signal does, so the shell sees it.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      if (sig != SIGTSTP) ::_exit(128 + sig);
      // Continued (or never stopped: an orphaned process group ignores the stop).
      pthread_sigmask(SIG_BLOCK, &one, nullptr);
      RestoreTerminal(true);
    }
  }).detach();
}

}  // namespace

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP}) sigaddset(&set, sig);
  return set;
}

void SetTerminalRestore(std::function<void()> restore, std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(g_restore_mu);
  g_restore = std::move(restore);
  g_resume = std::move(resume);
}

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>();
  root->use = "vn";
  root->short_help = "Varnel CLI";
  root->long_help =
      "vn — command-line interface for Varnel.\n\nConnects to the running vn-service via IPC and manages your game "
      "saves.";
  root->options = {
      {.name = "json", .kind = Option::Kind::kBool, .def = "false", .help = "Output results as newline-delimited JSON",
       .persistent = true},
      {.name = "timeout", .kind = Option::Kind::kDuration, .def = "5m0s", .help = "Deadline for the entire command",
       .persistent = true},
      {.name = "verbose", .short_name = 'v', .kind = Option::Kind::kBool, .def = "false",
       .help = "Enable debug logging to stderr", .persistent = true},
  };
  addGameCommands(*root);  // add-game first, then the game group later in the list
  addAuthCommands(*root);
  addCatalogCommands(*root);  // find-games, then catalog later in the list
  addSaveCommands(*root);
  addServiceCommands(*root);
  // Help lists the commands in this order.
  static const std::vector<std::string> kOrder = {"add-game", "auth", "find-games", "game",
                                                  "save",     "catalog", "service", "version"};
  std::stable_sort(root->children.begin(), root->children.end(), [](const auto& a, const auto& b) {
    auto rank = [](const std::string& n) { return std::find(kOrder.begin(), kOrder.end(), n) - kOrder.begin(); };
    return rank(a->Name()) < rank(b->Name());
  });
  return root;
}

int Run(const std::vector<std::string>& args) {
  auto root = NewRootCommand();
  Error err;
  auto inv = Parse(*root, args);
  if (!inv) {
    err = inv.error();
  } else if (inv->help) {
    Out(HelpText(*inv->command));
    return 0;
  } else {
    app().globals = {inv->Bool("json"), inv->Duration("timeout"), inv->Bool("verbose")};
    initLogger();
    if (Connects(*inv->command)) {
      Log().Debug("command timeout", {F("timeout", app().globals.timeout)});
      err = dialService();
    }
    if (!err) err = inv->command->run(*inv);
    if (!err) {
      app().client.reset();
      app().conn.reset();
    }
  }
  if (!err) return 0;
  // The text may come from the service or the backend: it must not drive the terminal.
  ErrOut("Error: " + Printable(err.Text()) + "\n");
  if (const CLIError* e = As<CLIError>(err)) return e->Code;
  return 1;
}

int Main(int argc, char** argv) {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  runSignalThread();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = Run(args);
  std::fflush(nullptr);
  ::_exit(code);  // the waiter of a started service must not hold vn up
}

}  // namespace vn::vncli
