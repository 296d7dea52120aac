// What every vn command shares: the global options, the connection made by the pre-run, the
// error that carries the exit status, and the output toolkit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/writer.h"
#include "cli/unary.h"
#include "parser.h"

namespace google::protobuf {
class Message;
class Timestamp;
}  // namespace google::protobuf

namespace vn::vncli {

extern const char* const Version;
extern const char* const BuildCommit;
extern const char* const BuildTime;

struct Globals {
  bool json = false;
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  bool verbose = false;
};

// The process-wide state of one vn run.
struct App {
  Globals globals;
  std::shared_ptr<cli::UnaryConn> conn;             // set by the pre-run of connecting commands
  std::unique_ptr<cli::UnaryVarnelClient> client;  // on conn
};
App& app();

// ---- errors and exit statuses ----

// The failure of a command: the process's exit status and the message after "Error:".
struct CLIError {
  int Code = 1;
  std::string Msg;
};

Error newCLIError(int code, std::string msg);
template <typename... A>
Error newCLIError(int code, std::string_view format, const A&... args) {
  return newCLIError(code, Sprintf(format, args...));
}

// The exit status of an error code of the protocol (also of a failed operation's error).
int exitCodeFromErrorCode(int code);
int exitCodeFromStatus(const grpc::Status& status);
std::string grpcMessage(const grpc::Status& status);
// Unavailable with "no such file or directory", "connection refused" or "dial unix" in its text,
// and no ErrorDetail: an error reported by the service itself is never taken for its absence.
bool isServiceNotRunning(const grpc::Status& status);
// A failed call as a CLIError (success for an OK status).
Error wrapErr(const grpc::Status& status);

// The deadline of a command: --timeout from now.
std::pair<Context, CancelFunc> cmdContext();

// Runs one call under `ctx`. A deadline that has passed reads as DEADLINE_EXCEEDED with the text
// "context deadline exceeded", whether it passed before or during the call.
grpc::Status Invoke(const Context& ctx, const std::function<grpc::Status(const Context&)>& call);

// ---- output ----

Writer& Stdout();
Writer& Stderr();
void Out(std::string_view text);   // standard output
void ErrOut(std::string_view text);  // standard error

// One line of canonical protocol JSON with the proto field names.
Error printProtoJSON(const google::protobuf::Message& msg);

// A small status document: compact JSON, keys in ascending order.
struct DocValue {
  enum class Kind { kString, kInt, kBool } kind;
  std::string s;
  int64_t i = 0;
  bool b = false;
  DocValue(const char* v) : kind(Kind::kString), s(v) {}
  DocValue(std::string v) : kind(Kind::kString), s(std::move(v)) {}
  DocValue(int64_t v) : kind(Kind::kInt), i(v) {}
  DocValue(int v) : kind(Kind::kInt), i(v) {}
  DocValue(bool v) : kind(Kind::kBool), b(v) {}
};
std::string jsonDocument(std::vector<std::pair<std::string, DocValue>> members);
Error printJSON(std::vector<std::pair<std::string, DocValue>> members);

// Aligned columns: each as wide as its widest cell (counted in characters) plus two spaces; the
// last column is not padded.
class Table {
 public:
  void header(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string Render() const;
  void flush();

 private:
  std::vector<std::vector<std::string>> rows_;
};

// "\r" and the text on standard error, to be overwritten by the next progress text.
void progressf(std::string_view text);

// Text from the service made safe for a terminal: control characters (C0, DEL, C1) are written
// as escapes ("\x1b", "\r", "\t", "\n") so a name cannot move the cursor or forge lines.
std::string Printable(std::string_view text);

std::string shortID(std::string_view id);
// "2026-05-01 09:30" in UTC, or "2026-05-01 09:30:00" with seconds.
std::string formatProtoTime(const google::protobuf::Timestamp& ts, bool seconds);
std::string formatBytes(int64_t n);
std::string formatDuration(int64_t seconds);

// Polls the operation every 500 ms until it ends; the first poll is after the first 500 ms.
Result<client::v2::Operation> pollOperation(const Context& ctx, cli::UnaryVarnelClient& client,
                                            const std::string& op_id);

// A decimal signed 64-bit id, or status 2 with "invalid <what> %q: must be a number".
Result<int64_t> parseID(std::string_view what, std::string_view text);

// ---- the command tree ----

inline std::unique_ptr<Command> NewCommand(std::string use, std::string short_help, std::string long_help = "") {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  return c;
}

void addAuthCommands(Command& root);
void addGameCommands(Command& root);
void addSaveCommands(Command& root);
void addCatalogCommands(Command& root);
void addServiceCommands(Command& root);

// The terminal's echo is turned back on by the signal thread when a signal ends vn while a
// password is being read.
void SetTerminalRestore(std::function<void()> restore);

}  // namespace vn::vncli
