/*
 * Tests the folder defaults and the precedence of environment, file and defaults, each against a
 * fresh temporary configuration folder and a fixed environment.
 */
#include "clientconfig/clientconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/testutil.h"
#include "platform/configdir/configdir.h"
#include "platform/logdir/logdir.h"
#include "platform/statedir/statedir.h"

namespace vn::clientconfig {
namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void Set(const std::string& name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and `dir_` is
    // read from it afterwards.
    char tmpl[] = "/tmp/vn-clientconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Clears every variable that feeds the folders or the settings, so values from the machine
    // running the tests cannot leak into the expectations.
    for (const char* v : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "VN_LOG_DIR", "VN_STATE_DIR", "VN_API_URL"}) {
      Set(v, std::nullopt);
    }
    Set("HOME", "/home/u");
  }
  void TearDown() override {
    // Restores the environment before removing the folder; RemoveAll returns an error that is
    // empty on success.
    env_.Restore();
    ASSERT_FALSE(RemoveAll(dir_));
  }
  void WriteConfig(const std::string& text) { ASSERT_FALSE(AtomicWriteFile(dir_ + "/config.json", text)); }

  std::string dir_;
  testutil::ScopedEnv env_;
};

TEST_F(EnvTest, FoldersFromHome) {
  EXPECT_EQ(statedir::Dir(), "/home/u/.local/state/varnel");
  EXPECT_EQ(logdir::Dir(), "/home/u/.local/state/varnel/logs");
  EXPECT_EQ(configdir::Dir(), "/home/u/.config/varnel");
  Set("XDG_STATE_HOME", "");  // empty counts as unset
  EXPECT_EQ(statedir::Dir(), "/home/u/.local/state/varnel");
}

TEST_F(EnvTest, FoldersFromXdgAndOverrides) {
  Set("XDG_STATE_HOME", "/x/state/");
  // The XDG values come back cleaned: the trailing slash and the doubled slash are gone from the
  // results below.
  Set("XDG_CONFIG_HOME", "/x//config");
  EXPECT_EQ(statedir::Dir(), "/x/state/varnel");
  EXPECT_EQ(logdir::Dir(), "/x/state/varnel/logs");
  EXPECT_EQ(configdir::Dir(), "/x/config/varnel");
  Set("VN_LOG_DIR", "/logs/here/");
  EXPECT_EQ(logdir::Dir(), "/logs/here/");  // returned exactly, not cleaned
  Set("VN_STATE_DIR", "/elsewhere");
  EXPECT_EQ(logdir::Dir(), "/logs/here/");  // the log folder ignores the state folder setting
}

TEST_F(EnvTest, FoldersRelativeWithoutHome) {
  Set("HOME", "");
  EXPECT_EQ(statedir::Dir(), ".local/state/varnel");
  EXPECT_EQ(configdir::Dir(), ".config/varnel");
}

TEST_F(EnvTest, ResolveDefaults) {
  Resolved r = Resolve(dir_);  // no config.json
  EXPECT_EQ(r.StateDir, "/home/u/.local/state/varnel");
  EXPECT_EQ(r.APIURL, kDefaultAPIURL);
  auto loaded = LoadConfig(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(EnvTest, ResolvePrecedence) {
  WriteConfig(R"({"state_dir":"/from/file","api_url":"https://file.example/","other":1})");
  Resolved r = Resolve(dir_);
  EXPECT_EQ(r.StateDir, "/from/file");
  EXPECT_EQ(r.APIURL, "https://file.example/");

  Set("VN_STATE_DIR", "rel/state/");
  Set("VN_API_URL", "http://env.example");
  r = Resolve(dir_);
  EXPECT_EQ(r.StateDir, "rel/state/");  // as given, not cleaned
  EXPECT_EQ(r.APIURL, "http://env.example");
}

TEST_F(EnvTest, ResolveFileOnlyApiAndEmptyStateDir) {
  // Besides the case-insensitive key, the empty "state_dir" shows that an empty file value still
  // gives way to the default.
  WriteConfig(R"({"API_URL":"https://file.example/","state_dir":""})");  // names match ignoring case
  Resolved r = Resolve(dir_);
  EXPECT_EQ(r.APIURL, "https://file.example/");
  EXPECT_EQ(r.StateDir, "/home/u/.local/state/varnel");
}

TEST_F(EnvTest, MalformedConfig) {
  Set("VN_API_URL", "http://env.example");
  // A truncated document, a value of the wrong type and a non-object each make LoadConfig fail,
  // yet Resolve still returns the environment value and the default folder.
  for (const char* text : {"{", R"({"state_dir":5})", "[]"}) {
    SCOPED_TRACE(text);
    WriteConfig(text);
    Resolved r = Resolve(dir_);
    EXPECT_EQ(r.StateDir, "/home/u/.local/state/varnel");
    EXPECT_EQ(r.APIURL, "http://env.example");
    EXPECT_FALSE(LoadConfig(dir_));
  }
}

}  // namespace
}  // namespace vn::clientconfig
