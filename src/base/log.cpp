/*
 * Runs the process-wide logger. A global state holds the minimum level in an atomic, and the sinks
 * and clock in an immutable Config swapped under a mutex, so each record reads one consistent
 * snapshot and sinks run without that lock. Logger::Log filters by level, stamps the record, drops
 * success errors and hands the record to every sink in the snapshot. The sinks render a record as
 * one JSON line or one console line through shared per-variant helpers, or keep it in memory.
 * ScopedLogCapture swaps the sink set and level for its lifetime.
 */
#include "base/log.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"

namespace vn {

namespace {

// Treated as immutable once published; every change builds a new copy.
struct Config {
  std::vector<std::shared_ptr<LogSink>> sinks;
  std::function<Time()> now;
};

struct State {
  // Read on every log call without the mutex, so it lives outside the Config.
  std::atomic<LogLevel> level{LogLevel::kInfo};
  std::mutex mu;
  std::shared_ptr<const Config> config;
};

State& GlobalState() {
  // Never destroyed: records may still be written while static objects go away.
  static State* s = [] {
    auto* st = new State;
    auto c = std::make_shared<Config>();
    c->sinks.push_back(std::make_shared<ConsoleSink>());
    st->config = std::move(c);
    return st;
  }();
  return *s;
}

// Copying the shared_ptr under the lock keeps that Config alive for the caller even if Update
// replaces it meanwhile.
std::shared_ptr<const Config> Snapshot() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  return s.config;
}

// Copy-on-write: fn edits a fresh copy of the current Config, which then replaces it, so records
// already holding a snapshot keep writing to the old sinks.
template <typename Fn>
void Update(Fn fn) {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  auto c = std::make_shared<Config>(*s.config);
  fn(*c);
  s.config = std::move(c);
}

std::string_view LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRC";
    case LogLevel::kDebug: return "DBG";
    case LogLevel::kInfo: return "INF";
    case LogLevel::kWarn: return "WRN";
    case LogLevel::kError: return "ERR";
    case LogLevel::kFatal: return "FTL";
    case LogLevel::kPanic: return "PNC";
    // kDisabled and any value outside the enum land here.
    default: return "???";
  }
}

// Converts nanoseconds to fractional milliseconds: 1500000 ns gives 1.5.
double Millis(LogDuration d) { return static_cast<double>(d.count()) / 1e6; }

// quote_special decides how non-finite values appear. JSON output quotes "NaN", "+Inf" or "-Inf"
// so the line stays valid JSON, while plain text writes them bare.
void AppendNumber(std::string& out, double f, bool quote_special) {
  if (AppendJsonDouble(out, f)) return;
  std::string_view t = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
  if (quote_special) {
    AppendJsonString(out, t);
  } else {
    out.append(t);
  }
}

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out.push_back(',');
    AppendJsonString(out, list[i]);
  }
  out.push_back(']');
}

// Renders one field value as JSON: strings, errors and times as JSON strings, doubles and
// durations as numbers, with durations in milliseconds.
void AppendJsonValue(std::string& out, const Field::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          AppendNumber(out, x, true);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Error>) {
          AppendJsonString(out, x.Text());
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendJsonString(out, FormatLogTime(x));
        } else if constexpr (std::is_same_v<T, LogDuration>) {
          AppendNumber(out, Millis(x), true);
        } else {
          // The only alternative left is the string list.
          AppendStringList(out, x);
        }
      },
      v);
}

void AppendJsonField(std::string& out, const Field& f) {
  // Writes a leading comma, relying on the caller having already written a member; Format always
  // starts with "level".
  out.push_back(',');
  AppendJsonString(out, f.key);
  out.push_back(':');
  AppendJsonValue(out, f.value);
}

// Only these alternatives are ever quoted on the console; numbers, booleans and lists are written
// bare even when their text would need quoting.
bool IsText(const Field::Value& v) {
  return std::holds_alternative<std::string>(v) || std::holds_alternative<Error>(v) ||
         std::holds_alternative<Time>(v);
}

// True for any byte outside printable ASCII, so for every UTF-8 multibyte character, and for a
// blank, a backslash or a double quote.
bool NeedsQuote(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

void AppendConsoleField(std::string& out, const Field& f) {
  out.push_back(' ');
  out.append(f.key);
  out.push_back('=');
  std::string text = f.Text();
  if (IsText(f.value) && NeedsQuote(text)) {
    out.append(Quote(text));
  } else {
    out.append(text);
  }
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kPanic: return "panic";
    case LogLevel::kDisabled: return "disabled";
  }
  // Reached only for a value outside the enum.
  return "disabled";
}

std::string Field::Text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string out;
          AppendNumber(out, x, false);
          return out;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          return x.Text();
        } else if constexpr (std::is_same_v<T, Time>) {
          return FormatLogTime(x);
        } else if constexpr (std::is_same_v<T, LogDuration>) {
          std::string out;
          AppendNumber(out, Millis(x), false);
          return out;
        } else {
          std::string out;
          AppendStringList(out, x);
          return out;
        }
      },
      value);
}

// Record fields shadow fixed fields with the same key, and within each list the first match wins.
const Field* LogRecord::Get(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : context) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string LogRecord::Text(std::string_view key) const {
  const Field* f = Get(key);
  return f ? f->Text() : std::string();
}

// ---- sinks ----

std::string JsonLineSink::Format(const LogRecord& r) {
  std::string out;
  out.reserve(128);
  out.append("{\"level\":");
  AppendJsonString(out, LevelName(r.level));
  out.append(",\"time\":");
  AppendJsonString(out, FormatLogTime(r.time));
  // An empty message leaves the key out entirely rather than writing an empty string.
  if (!r.message.empty()) {
    out.append(",\"message\":");
    AppendJsonString(out, r.message);
  }
  // Fixed fields come before the error field. Keys are not merged, so one line may hold the same
  // key twice.
  for (const auto& f : r.context) AppendJsonField(out, f);
  // Only the first field keyed "error" is moved forward; any later ones stay in call order with
  // the rest.
  const Field* err = nullptr;
  for (const auto& f : r.fields) {
    if (f.key == "error") {
      err = &f;
      AppendJsonField(out, f);
      break;
    }
  }
  for (const auto& f : r.fields) {
    if (&f != err) AppendJsonField(out, f);
  }
  out.append("}\n");
  return out;
}

void JsonLineSink::Write(const LogRecord& record) {
  std::string line = Format(record);
  std::lock_guard lock(mu_);
  (void)out_->Write(line);
}

ConsoleSink::ConsoleSink() : out_(std::make_shared<FdWriter>(2)) {}

std::string ConsoleSink::Format(const LogRecord& r) {
  std::string out;
  std::string stamp = FormatLogTime(r.time);
  // Characters 11 through 18 of the log-form time, the clock part after the date; a shorter stamp
  // is printed whole.
  out.append(stamp.size() >= 19 ? stamp.substr(11, 8) : stamp);
  out.push_back(' ');
  out.append(LevelTag(r.level));
  if (!r.message.empty()) {
    out.push_back(' ');
    out.append(r.message);
  }
  std::vector<const Field*> rest;
  const Field* err = nullptr;
  // Unlike in the JSON sink, fixed fields are sorted together with the record's own fields.
  for (const auto& f : r.context) rest.push_back(&f);
  for (const auto& f : r.fields) {
    // Only the first "error" field is pulled forward; any others are sorted with the rest.
    if (err == nullptr && f.key == "error") {
      err = &f;
    } else {
      rest.push_back(&f);
    }
  }
  // stable_sort keeps fields with equal keys in their original order: fixed fields first, then
  // call order.
  std::stable_sort(rest.begin(), rest.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  if (err) AppendConsoleField(out, *err);
  for (const Field* f : rest) AppendConsoleField(out, *f);
  out.push_back('\n');
  return out;
}

void ConsoleSink::Write(const LogRecord& record) {
  std::string line = Format(record);
  std::lock_guard lock(mu_);
  (void)out_->Write(line);
}

// Stores a full copy of each record.
void CaptureSink::Write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> CaptureSink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Returns a copy, because the lock is released on return.
std::optional<LogRecord> CaptureSink::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

std::vector<LogRecord> CaptureSink::FindAll(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<LogRecord> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// ---- configuration ----

void SetLogLevel(LogLevel level) { GlobalState().level.store(level); }
LogLevel GetLogLevel() { return GlobalState().level.load(); }

// The new set applies to records that take a snapshot afterwards; a record already holding the old
// snapshot still goes to the old sinks.
void SetLogSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  Update([&](Config& c) { c.sinks = std::move(sinks); });
}

void AddLogSink(std::shared_ptr<LogSink> sink) {
  Update([&](Config& c) { c.sinks.push_back(std::move(sink)); });
}

void SetLogTimeSource(std::function<Time()> now) {
  Update([&](Config& c) { c.now = std::move(now); });
}

ScopedLogCapture::ScopedLogCapture(LogLevel level)
    : sink_(std::make_shared<CaptureSink>()), saved_sinks_(Snapshot()->sinks), saved_level_(GetLogLevel()) {
  SetLogSinks({sink_});
  SetLogLevel(level);
}

// Restores by replacing the whole set, so sinks added while the capture was active are dropped.
ScopedLogCapture::~ScopedLogCapture() {
  SetLogSinks(std::move(saved_sinks_));
  SetLogLevel(saved_level_);
}

// ---- logger ----

Logger Logger::Component(std::string_view name) { return Logger().With("component", name); }

// kDisabled as a record level is never logged, and as the global level turns all logging off.
// Otherwise enum order decides, so kWarn passes a kInfo minimum.
bool Logger::Enabled(LogLevel level) const {
  LogLevel min = GetLogLevel();
  return level != LogLevel::kDisabled && min != LogLevel::kDisabled && level >= min;
}

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<Field> fields) const {
  // Checking here skips copying the list into a vector when the record would be dropped; the
  // vector overload checks again.
  if (!Enabled(level)) return;
  Log(level, message, std::vector<Field>(fields));
}

void Logger::Log(LogLevel level, std::string_view message, std::vector<Field> fields) const {
  if (!Enabled(level)) return;
  // One snapshot supplies both the clock and the sinks, so a concurrent reconfiguration cannot mix
  // them within this record.
  auto config = Snapshot();
  LogRecord r;
  r.level = level;
  // Without a configured clock the record takes the current time.
  r.time = config->now ? config->now() : Time::Now();
  r.message = std::string(message);
  r.context = context_;
  r.fields.reserve(fields.size());
  for (auto& f : fields) {
    // A success value in an error field carries nothing worth a field.
    if (const vn::Error* e = std::get_if<vn::Error>(&f.value); e && e->ok()) continue;
    r.fields.push_back(std::move(f));
  }
  // Sinks run on the caller's thread, and the global mutex is not held here.
  for (const auto& sink : config->sinks) sink->Write(r);
}

void Logger::Fatal(std::string_view m, std::initializer_list<Field> f) const {
  Log(LogLevel::kFatal, m, f);
  // _Exit ends the process at once, without running atexit handlers or static destructors.
  std::_Exit(1);
}

void Logger::Panic(std::string_view m, std::initializer_list<Field> f) const {
  Log(LogLevel::kPanic, m, f);
  // abort ends the process abnormally with SIGABRT.
  std::abort();
}

const Logger& Log() {
  // Allocated once and never freed, like the global state, so the reference stays valid while
  // static objects are destroyed.
  static const Logger* root = new Logger();
  return *root;
}

}  // namespace vn
