#include "service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace vn::service {
namespace {

namespace fs = std::filesystem;

TEST(ParseLogLevel, NamesAndNumbers) {
  struct Case {
    const char* raw;
    std::optional<LogLevel> want;
  } cases[] = {
      {"DEBUG", LogLevel::kDebug},   {"warn", LogLevel::kWarn},      {"disabled", LogLevel::kDisabled},
      {"-1", LogLevel::kTrace},      {"0", LogLevel::kDebug},        {"5", LogLevel::kPanic},
      {"7", LogLevel::kDisabled},    {"-128", LogLevel::kTrace},     {"127", LogLevel::kDisabled},
      {"128", std::nullopt},         {"verbose", std::nullopt},      {"1.5", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.raw), c.want) << c.raw;
}

TEST(RedactURL, DropsUserinfoOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://api.example.test/v1", "https://api.example.test/v1"},
      {"https://bob:hunter2@api.example.test:8443/v1?x=1", "https://api.example.test:8443/v1?x=1"},
      {"http://token@127.0.0.1", "http://127.0.0.1"},
      {"http://a:b@c@host/p@q", "http://host/p@q"},
      {"http://host/path?u=a@b", "http://host/path?u=a@b"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(CleanupCacheDir, RemovesOnlyArchivesAndTheirTemporaries) {
  const fs::path dir = fs::path(testing::TempDir()) / "vn-service-cache";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.tar.lz4");
  for (const char* n : {"a.tar.lz4", "b.tar.lz4.tmp", "c.tar", "d.tar.lz4.bak", "sub.tar.lz4/e.tar.lz4"}) {
    std::ofstream(dir / n) << "x";
  }
  ScopedLogCapture logs(LogLevel::kInfo);
  CleanupCacheDir(dir.string());
  EXPECT_FALSE(fs::exists(dir / "a.tar.lz4"));
  EXPECT_FALSE(fs::exists(dir / "b.tar.lz4.tmp"));
  EXPECT_TRUE(fs::exists(dir / "c.tar"));
  EXPECT_TRUE(fs::exists(dir / "d.tar.lz4.bak"));
  EXPECT_TRUE(fs::exists(dir / "sub.tar.lz4" / "e.tar.lz4"));
  EXPECT_EQ(logs->FindAll("deleted cached archive").size(), 2u);

  CleanupCacheDir((dir / "missing").string());  // an unlistable folder is left alone
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vn::service
