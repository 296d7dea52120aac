/*
 * Shared plumbing for the CLI commands: the process-wide App, per-command deadline contexts and
 * the Invoke wrapper around service calls, and the stdout and stderr writers. It also holds the
 * JSON and table output, text helpers that escape control characters and format sizes, durations
 * and times, and the loop that polls a long operation until it finishes.
 */
#include <cinttypes>
#include <cstdio>

#include "app.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "protocol/enums.h"
#include "protocol/json.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

App& app() {
  static App a;
  return a;
}

// Every command context takes its deadline from the --timeout global.
std::pair<Context, CancelFunc> cmdContext() { return WithTimeout(Background(), app().globals.timeout); }

// An expired deadline, whether found before the call or alongside a failed status, becomes one
// fixed DEADLINE_EXCEEDED status. A successful answer is returned even if the deadline passed
// afterwards.
grpc::Status Invoke(const Context& ctx, const std::function<grpc::Status(const Context&)>& call) {
  static const grpc::Status kExpired(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  if (Is(ctx.Err(), ErrDeadlineExceeded)) return kExpired;
  grpc::Status st = call(ctx);
  if (!st.ok() && Is(ctx.Err(), ErrDeadlineExceeded)) return kExpired;
  return st;
}

Writer& Stdout() {
  static FdWriter w(1);
  return w;
}
Writer& Stderr() {
  static FdWriter w(2);
  return w;
}
// Write errors are dropped here. printJSON and printProtoJSON report theirs.
void Out(std::string_view text) { (void)Stdout().Write(text); }
void ErrOut(std::string_view text) { (void)Stderr().Write(text); }

Error printProtoJSON(const google::protobuf::Message& msg) {
  auto json = protocol::CanonicalJsonProtoNames(msg);
  if (!json) return json.error();
  auto w = Stdout().Write(*json + "\n");
  return w ? kOk : w.error();
}

std::string jsonDocument(std::vector<std::pair<std::string, DocValue>> members) {
  // Keys are sorted so the output is the same on every run. Duplicate keys are not merged.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    switch (v.kind) {
      case DocValue::Kind::kString:
        w.String(v.s);
        break;
      case DocValue::Kind::kInt:
        w.Int(v.i);
        break;
      case DocValue::Kind::kBool:
        w.Bool(v.b);
        break;
    }
  }
  w.EndObject();
  return w.str();
}

Error printJSON(std::vector<std::pair<std::string, DocValue>> members) {
  auto w = Stdout().Write(jsonDocument(std::move(members)) + "\n");
  return w ? kOk : w.error();
}

namespace {

// Counts code points, one per undecodable byte. The len-0 guard steps one byte so the loop always
// advances.
size_t Width(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, len] = DecodeRune(s);
    s.remove_prefix(len ? len : 1);
    n++;
  }
  return n;
}

}  // namespace

std::string Table::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // The last column is left out, so it gets no trailing padding. For rows {"a","bb"} and
    // {"ccc","d"}, widths[0] is 3 and "a" is followed by 4 spaces.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - Width(row[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

void Table::flush() {
  Out(Render());
  // Clearing the rows lets the same table be filled and flushed again.
  rows_.clear();
}

// The leading carriage return makes each progress line overwrite the last. Callers end it with a
// newline.
void progressf(std::string_view text) { ErrOut("\r" + std::string(text)); }

std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto [r, len] = DecodeRune(text);
    if (len == 0) break;
    if (r == kRuneError && len == 1) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[0])));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(r));
    } else if (r >= 0x80 && r < 0xa0) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

// "abcdefghij" becomes "abcdefgh...".
std::string shortID(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  return std::string(id.substr(0, 8)) + "...";
}

std::string formatBytes(int64_t n) {
  auto one = [](double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return std::string(buf);
  };
  // 1536 gives "1.5 KB", 1023 gives "1023 B" and 1048576 gives "1.0 MB".
  if (n >= (int64_t{1} << 30)) return one(static_cast<double>(n) / (1 << 30), "GB");
  if (n >= (int64_t{1} << 20)) return one(static_cast<double>(n) / (1 << 20), "MB");
  if (n < 1024) return Sprintf("%d B", n);
  return one(static_cast<double>(n) / 1024, "KB");
}

std::string formatDuration(int64_t seconds) {
  // 3725 gives "1h2m", dropping the seconds, and 125 gives "2m5s".
  int64_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  if (h > 0) return Sprintf("%dh%dm", h, m);
  if (m > 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

std::string formatProtoTime(const google::protobuf::Timestamp& ts, bool seconds) {
  Time t;
  t.unix_seconds = ts.seconds();
  t.nanos = ts.nanos();
  std::string s = FormatProtocolTime(t);  // "2026-05-01T09:30:00Z", maybe with a fraction
  // Relies on the fixed layout: characters 0 to 9 are the date, and HH:MM or HH:MM:SS start at 11.
  return s.substr(0, 10) + " " + s.substr(11, seconds ? 8 : 5);
}

Result<int64_t> parseID(std::string_view what, std::string_view text) {
  auto v = ParseInt(text);
  // Non-numeric ids exit with the invalid-argument code 2.
  if (!v) return Fail(newCLIError(2, "invalid %s %q: must be a number", what, text));
  return *v;
}

Result<v2::Operation> pollOperation(const Context& ctx, cli::UnaryVarnelClient& client, const std::string& op_id) {
  Log().Debug("poll: starting operation poll", {F("op_id", op_id)});
  for (;;) {
    // The loop sleeps 500 ms before every poll, the first included. A true result means the
    // context ended. Each exit path first writes a newline to close the progress line.
    if (RealClock().Sleep(ctx, std::chrono::milliseconds(500))) {
      ErrOut("\n");
      Log().Debug("poll: context done, aborting poll");
      return Fail(newCLIError(1, std::string("timed out waiting for operation to complete")));
    }
    v2::GetOperationRequest req;
    req.set_op_id(op_id);
    v2::Operation op;
    grpc::Status st = Invoke(ctx, [&](const Context& c) { return client.GetOperation(c, req, &op); });
    if (!st.ok()) {
      ErrOut("\n");
      // The wait's deadline can pass during a slow answer as well as between two polls.
      if (ctx.IsDone()) return Fail(newCLIError(1, std::string("timed out waiting for operation to complete")));
      return Fail(wrapErr(st));
    }
    std::string stage = protocol::EnumString(op.stage());
    Log().Debug("poll: operation state",
                {F("op_id", op_id), F("state", protocol::EnumString(op.state())), F("stage", stage)});
    if (op.state() == v2::OPERATION_STATE_COMPLETED) {
      ErrOut("\n");
      Log().Debug("poll: operation completed");
      return op;
    }
    if (op.state() == v2::OPERATION_STATE_FAILED) {
      ErrOut("\n");
      Log().Debug("poll: operation failed");
      // A failed operation uses the same code table, so ERROR_CODE_CONFLICT exits 4.
      if (op.has_error()) return Fail(newCLIError(exitCodeFromErrorCode(op.error().code()), op.error().message()));
      return Fail(newCLIError(1, std::string("operation failed")));
    }
    // Any other state keeps polling until the deadline.
    progressf("Waiting... (stage: " + stage + ")");
  }
}

}  // namespace vn::vncli
