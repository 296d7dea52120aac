// Shared by this module's tests: a unique temporary state folder and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/files.h"

namespace vn::store {

// Each test gets a fresh folder from mkdtemp, and TearDown removes it with all its contents. A
// failed removal fails the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { EXPECT_FALSE(RemoveAll(dir_)); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be read comes back as "<missing>", so tests can compare text without
  // handling errors.
  std::string Read(const std::string& name) const { return ReadFile(P(name)).value_or("<missing>"); }
  void Write(const std::string& name, const std::string& text) const {
    ASSERT_FALSE(AtomicWriteFile(P(name), text, 0644));
  }
  // Only the permission bits are returned, for example 0644. A return of 0 means stat failed.
  mode_t Mode(const std::string& name) const {
    struct stat st {};
    if (::stat(P(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::string dir_;
};

}  // namespace vn::store
