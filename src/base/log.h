// One process-wide structured, levelled logger. Records carry a message and typed fields with
// snake_case keys; a logger may carry fixed fields such as "component". Records go to every sink
// of the global sink set when their level is at or above the global level.
//
// Secrets (passwords, tokens, presigned queries, licence keys) never belong in a field.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "base/writer.h"

namespace vn {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kDisabled };

// "trace", "debug", "info", "warn", "error", "fatal", "panic" ("disabled" for kDisabled).
std::string_view LevelName(LogLevel level);

using LogDuration = std::chrono::nanoseconds;

// One typed field of a record.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Error, Time, LogDuration,
                             std::vector<std::string>>;
  std::string key;
  Value value;

  // The value as plain text: strings as they are, numbers in decimal, an error's text, a time in
  // the log form, a duration like "1.5s", a list as a JSON array.
  std::string Text() const;
};

// Field builders: F("game_id", id), F("path", p), F("elapsed", d), Err(err).
inline Field F(std::string_view key, std::string_view v) { return {std::string(key), std::string(v)}; }
inline Field F(std::string_view key, const char* v) { return {std::string(key), std::string(v ? v : "")}; }
inline Field F(std::string_view key, const std::string& v) { return {std::string(key), v}; }
inline Field F(std::string_view key, bool v) { return {std::string(key), v}; }
template <std::signed_integral T>
Field F(std::string_view key, T v) {
  return {std::string(key), static_cast<int64_t>(v)};
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Field F(std::string_view key, T v) {
  return {std::string(key), static_cast<uint64_t>(v)};
}
template <std::floating_point T>
Field F(std::string_view key, T v) {
  return {std::string(key), static_cast<double>(v)};
}
inline Field F(std::string_view key, const Error& v) { return {std::string(key), v}; }
inline Field F(std::string_view key, const Time& v) { return {std::string(key), v}; }
template <typename Rep, typename Period>
Field F(std::string_view key, std::chrono::duration<Rep, Period> d) {
  return {std::string(key), std::chrono::duration_cast<LogDuration>(d)};
}
inline Field F(std::string_view key, std::vector<std::string> v) { return {std::string(key), std::move(v)}; }
inline Field F(std::string_view key, std::initializer_list<std::string> v) {
  return {std::string(key), std::vector<std::string>(v)};
}
// The error under the key "error". A success value adds no field.
inline Field Err(const Error& err) { return {"error", err}; }

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  Time time;
  std::string message;
  std::vector<Field> context;  // the logger's fixed fields ("component"), in the order added
  std::vector<Field> fields;   // the record's own fields, in call order (success errors dropped)

  // The field with this key (record fields first, then fixed ones), or nullptr.
  const Field* Get(std::string_view key) const;
  // Its text (Field::Text), or "" when missing.
  std::string Text(std::string_view key) const;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called with records at or above the global level; must be thread safe.
  virtual void Write(const LogRecord& record) = 0;
};

// One JSON object per line, written with a single Write call:
//   {"level":"info","time":"2026-12-14T13:05:09+01:00","message":"...",<fixed fields>,
//    "error":"<first error field>",<other fields in call order>}
// Durations are written as milliseconds (a float), times in the log form, errors as their text,
// lists as arrays of strings, NaN and infinities as the texts "NaN", "+Inf", "-Inf". An empty
// message is left out. Write failures are ignored.
class JsonLineSink : public LogSink {
 public:
  explicit JsonLineSink(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  void Write(const LogRecord& record) override;
  static std::string Format(const LogRecord& record);

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
};

// A human line: "15:04:05 INF message error=\"...\" component=x key=value\n" (written with one Write
// call). Level tags TRC DBG INF WRN ERR FTL PNC; "error" first, then every other field (fixed ones
// included) by key; text values with a blank, a quote, a backslash, a control or non-ASCII
// character are quoted (Quote); numbers, booleans and lists are written as in JSON.
class ConsoleSink : public LogSink {
 public:
  // Defaults to standard error, where a closed reader (EPIPE) is ignored.
  ConsoleSink();
  explicit ConsoleSink(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  void Write(const LogRecord& record) override;
  static std::string Format(const LogRecord& record);

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
};

// Keeps records in memory, for tests.
class CaptureSink : public LogSink {
 public:
  void Write(const LogRecord& record) override;
  std::vector<LogRecord> Records() const;
  // The first record with this message, if any.
  std::optional<LogRecord> Find(std::string_view message) const;
  std::vector<LogRecord> FindAll(std::string_view message) const;
  bool Has(std::string_view message) const { return Find(message).has_value(); }
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Global configuration. At start the level is info and the sink set is one ConsoleSink on stderr.
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
void SetLogSinks(std::vector<std::shared_ptr<LogSink>> sinks);
void AddLogSink(std::shared_ptr<LogSink> sink);
// Replaces the clock that stamps records (nullptr restores Time::Now).
void SetLogTimeSource(std::function<Time()> now);

// Installs a capture sink as the only sink (and `level`) for its lifetime, then restores the
// previous sinks and level.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogLevel level = LogLevel::kTrace);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::shared_ptr<LogSink>> saved_sinks_;
  LogLevel saved_level_;
};

class Logger {
 public:
  Logger() = default;
  // A logger with the fixed field "component".
  static Logger Component(std::string_view name);
  // A copy with one more fixed field.
  template <typename T>
  Logger With(std::string_view key, T&& value) const {
    Logger l = *this;
    l.context_.push_back(F(key, std::forward<T>(value)));
    return l;
  }

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void Log(LogLevel level, std::string_view message, std::vector<Field> fields) const;

  void Trace(std::string_view m, std::initializer_list<Field> f = {}) const { Log(LogLevel::kTrace, m, f); }
  void Debug(std::string_view m, std::initializer_list<Field> f = {}) const { Log(LogLevel::kDebug, m, f); }
  void Info(std::string_view m, std::initializer_list<Field> f = {}) const { Log(LogLevel::kInfo, m, f); }
  void Warn(std::string_view m, std::initializer_list<Field> f = {}) const { Log(LogLevel::kWarn, m, f); }
  void Error(std::string_view m, std::initializer_list<Field> f = {}) const { Log(LogLevel::kError, m, f); }
  // Logs (when the level allows), then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view m, std::initializer_list<Field> f = {}) const;
  // Logs (when the level allows), then aborts.
  [[noreturn]] void Panic(std::string_view m, std::initializer_list<Field> f = {}) const;

  const std::vector<Field>& context() const { return context_; }

 private:
  std::vector<Field> context_;
};

// The process-wide logger without fixed fields.
const Logger& Log();

}  // namespace vn
