/*
 * Tests the logger through its public calls and checks the exact bytes each sink writes. The
 * fixture pins the global time source and level, tests install a JsonLineSink or ConsoleSink over
 * ChunkWriter, and ScopedLogCapture tests read structured records instead of bytes. Sinks, level
 * and time source are process-wide, so TearDown puts back the console sink, the info level and the
 * default clock before the next test. Death tests check that Fatal exits with code 1 and Panic
 * aborts, each after printing a console line.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace vn {
namespace {

using namespace std::chrono_literals;

// Keeps every Write call as one chunk.
class ChunkWriter : public Writer {
 public:
  // Each call is stored as its own string, so a test can assert that one record arrives as exactly
  // one Write. The mutex lets several logging threads append at once.
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    chunks.emplace_back(data);
    return data.size();
  }
  std::mutex mu;
  std::vector<std::string> chunks;
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    fixed_.unix_seconds = 1797253509;  // 2026-12-14T13:05:09Z
    fixed_.nanos = 987654321;
    // The lambda holds its own copy of the time, so every record in a test carries the same
    // instant and expected strings can be built with FormatLogTime(fixed_).
    SetLogTimeSource([t = fixed_] { return t; });
    SetLogLevel(LogLevel::kInfo);
  }
  void TearDown() override {
    SetLogTimeSource(nullptr);
    SetLogSinks({std::make_shared<ConsoleSink>()});
    SetLogLevel(LogLevel::kInfo);
  }
  Time fixed_;
};

TEST_F(LogTest, JsonLineRecordBytes) {
  auto out = std::make_shared<ChunkWriter>();
  SetLogSinks({std::make_shared<JsonLineSink>(out)});
  Logger log = Logger::Component("savefinder");
  log.Info("monitoring: re-prime end",
           {F("game_id", 42), F("path", "/s/a b"), Err(Error::New("open <x>: denied")), F("ok", true),
            F("elapsed", 1500us), F("platforms", {"win", "linux"}), F("ratio", 0.5),
            F("big", uint64_t{18446744073709551615u}), F("when", fixed_)});
  ASSERT_EQ(out->chunks.size(), 1u);
  std::string t = FormatLogTime(fixed_);
  EXPECT_EQ(out->chunks[0], R"({"level":"info","time":")" + t +
                                R"(","message":"monitoring: re-prime end","component":"savefinder",)"
                                R"("error":"open \u003cx\u003e: denied","game_id":42,"path":"/s/a b","ok":true,)"
                                R"("elapsed":1.5,"platforms":["win","linux"],"ratio":0.5,)"
                                R"("big":18446744073709551615,"when":")" +
                                t + "\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(out->chunks[0]));
}

TEST_F(LogTest, JsonLineLevelsAndEmptyError) {
  auto out = std::make_shared<ChunkWriter>();
  SetLogSinks({std::make_shared<JsonLineSink>(out)});
  SetLogLevel(LogLevel::kDebug);
  // Trace is below the debug threshold, so only three of these four calls reach the sink.
  Log().Trace("hidden");
  Log().Debug("d", {Err(Error())});  // a success error adds no field
  Log().Warn("w");
  // A plain field named "error" is written in its own place after message, like any other field.
  Log().Error("e", {F("error", "plain text")});
  ASSERT_EQ(out->chunks.size(), 3u);
  std::string t = FormatLogTime(fixed_);
  EXPECT_EQ(out->chunks[0], R"({"level":"debug","time":")" + t + "\",\"message\":\"d\"}\n");
  EXPECT_EQ(out->chunks[1], R"({"level":"warn","time":")" + t + "\",\"message\":\"w\"}\n");
  EXPECT_EQ(out->chunks[2], R"({"level":"error","time":")" + t + R"(","message":"e","error":"plain text"})" "\n");
}

TEST_F(LogTest, ConsoleLine) {
  auto out = std::make_shared<ChunkWriter>();
  SetLogSinks({std::make_shared<ConsoleSink>(out)});
  Logger::Component("rpc").Warn("rpc: call failed", {F("save_id", "s1"), F("path", "/a b/\"c\""),
                                                    Err(Error::New("boom")), F("attempt", 3),
                                                    F("name", "caf\u00e9")});
  ASSERT_EQ(out->chunks.size(), 1u);
  // Console lines start with the eight characters at offset 11 of the formatted log time.
  std::string clock = FormatLogTime(fixed_).substr(11, 8);
  // Unlike JSON, error comes first and the other fields, component included, follow sorted by key.
  // Values with spaces, quotes or non-ASCII bytes are quoted, with inner quotes backslash-escaped.
  EXPECT_EQ(out->chunks[0], clock +
                                " WRN rpc: call failed error=boom attempt=3 component=rpc name=\"caf\u00e9\" "
                                "path=\"/a b/\\\"c\\\"\" save_id=s1\n");
}

TEST_F(LogTest, LevelNamesAndFiltering) {
  EXPECT_EQ(LevelName(LogLevel::kTrace), "trace");
  EXPECT_EQ(LevelName(LogLevel::kWarn), "warn");
  EXPECT_EQ(LevelName(LogLevel::kPanic), "panic");
  // The capture takes over the sinks and raises the level to warn, so the Info call below is
  // filtered.
  ScopedLogCapture cap(LogLevel::kWarn);
  Log().Info("quiet");
  Log().Warn("loud");
  SetLogLevel(LogLevel::kDisabled);
  Log().Error("off");
  auto records = cap->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "loud");
  EXPECT_EQ(records[0].level, LogLevel::kWarn);
}

TEST_F(LogTest, CaptureFindsRecordsAndRestores) {
  auto out = std::make_shared<ChunkWriter>();
  SetLogSinks({std::make_shared<JsonLineSink>(out)});
  {
    // With no level given, the capture also records Debug, which the fixture's info level would
    // drop. It replaces the JSON sink while it lives.
    ScopedLogCapture cap;
    Logger log = Logger::Component("monitoring").With("save_id", "s9");
    log.Debug("monitoring: tick", {F("game_id", int64_t{7}), Err(Error::New("bad"))});
    auto r = cap->Find("monitoring: tick");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->level, LogLevel::kDebug);
    EXPECT_EQ(r->Text("game_id"), "7");
    EXPECT_EQ(r->Text("component"), "monitoring");
    EXPECT_EQ(r->Text("save_id"), "s9");
    EXPECT_EQ(r->Text("error"), "bad");
    // Get gives nullptr for an absent key; Text renders any value as plain text, the integer 7 as
    // "7".
    EXPECT_EQ(r->Get("missing"), nullptr);
    EXPECT_FALSE(cap->Has("other"));
  }
  // Once the capture is gone the JSON sink is back, and only this record reaches it.
  Log().Info("after");
  EXPECT_EQ(out->chunks.size(), 1u);
}

TEST_F(LogTest, ConcurrentRecordsAreWholeLines) {
  auto out = std::make_shared<ChunkWriter>();
  SetLogSinks({std::make_shared<JsonLineSink>(out)});
  std::vector<std::thread> threads;
  // Four threads of 200 records give 800 chunks. A split or interleaved write would leave a chunk
  // that fails to parse.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Log().Info("tick", {F("thread", t), F("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out->chunks.size(), 800u);
  for (const auto& c : out->chunks) {
    ASSERT_EQ(c.back(), '\n');
    ASSERT_TRUE(nlohmann::json::accept(c.substr(0, c.size() - 1))) << c;
  }
}

TEST(FdWriterTest, ClosedPipeIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FdWriter w(fds[1]);
  auto r = w.Write("lost line\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), EPIPE));
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A delivered SIGPIPE with its default action would end the test process, and a blocked one
  // would show as pending here, so both ways of raising it are caught.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(fds[1]);
}

TEST(LogDeathTest, FatalLogsAndExits) {
  // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
  // error, so the line must be written before the exit.
  EXPECT_EXIT(Log().Fatal("cannot go on", {F("code", 3)}), testing::ExitedWithCode(1), "FTL cannot go on code=3");
}

TEST(LogDeathTest, PanicLogsAndAborts) {
  EXPECT_DEATH(Logger::Component("x").Panic("broken"), "PNC broken component=x");
}

}  // namespace
}  // namespace vn
