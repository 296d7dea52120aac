/*
 * Tests RotatableWriter through its public calls, each test in a fresh folder made by mkdtemp and
 * removed afterwards: private modes and appending on open, repeated rotation inside one second,
 * behaviour after Close, and a rename failure injected through SetRenameForTest. Files are read
 * back with Read, so a missing file shows up as a failed comparison against "<missing>" instead of
 * an error.
 */
#include "platform/logfile/logfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace vn::logfile {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vn-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // RemoveAll returns an error value that is false on success, so a folder left behind fails the
  // test.
  void TearDown() override { EXPECT_FALSE(RemoveAll(dir_)); }
  std::string Read(const std::string& p) { return ReadFile(p).value_or("<missing>"); }

  std::string dir_;
};

// 2026-06-17T07:30:16Z, given with a +02:00 offset: the name must use UTC.
Time FixedTime() {
  Time t;
  t.unix_seconds = 1781681416;
  // A non-zero offset makes a name built from local time differ from the expected UTC stamp.
  t.offset_seconds = 2 * 3600;
  return t;
}

TEST_F(LogFileTest, OpenCreatesFolderAndFileWithPrivateModes) {
  const std::string path = dir_ + "/a/b/vn-service.log";
  auto w = Open(path);
  ASSERT_TRUE(w) << w.error().Text();
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*w)->Path(), path);
  ASSERT_TRUE((*w)->Write("one\n"));
  ASSERT_FALSE((*w)->Close());

  // Opening an existing file must not truncate it: the second writer writes after "one\n".
  auto again = Open(path);  // appends to what is there
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Write("two\n"));
  EXPECT_EQ(Read(path), "one\ntwo\n");
}

TEST_F(LogFileTest, ThreeRotationsInOneSecond) {
  const std::string path = dir_ + "/vn-service.log";
  auto w = Open(path);
  ASSERT_TRUE(w);
  const std::string stamp = path + ".20260617-073016";
  // FixedTime never advances, so the first rotation takes the bare stamp and the next two find it
  // taken and get ".1" and then ".2".
  const char* expected[] = {"", ".1", ".2"};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE((*w)->Write("record " + std::to_string(i) + "\n"));
    auto [rotated, err] = (*w)->Rotate(FixedTime);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rotated, stamp + expected[i]);
    EXPECT_EQ(Read(rotated), "record " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE((*w)->Write("after\n"));
  // Each rotation leaves a new empty file at path, so only the write after the last rotation is in
  // it.
  EXPECT_EQ(Read(path), "after\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, WriteAndRotateAfterClose) {
  auto w = Open(dir_ + "/x.log");
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Close());
  // Closing an already closed writer returns no error.
  EXPECT_FALSE((*w)->Close());  // harmless the second time
  auto n = (*w)->Write("late\n");
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrClosed));
  EXPECT_EQ(n.error().Text(), "file already closed");
  auto [rotated, err] = (*w)->Rotate(FixedTime);
  EXPECT_EQ(rotated, "");
  EXPECT_TRUE(Is(err, ErrClosed));
  // Rotate after Close moves nothing, so the file keeps its name and stays empty.
  EXPECT_EQ(Read(dir_ + "/x.log"), "");
}

TEST_F(LogFileTest, FailedRenameKeepsLoggingToSameFile) {
  const std::string path = dir_ + "/x.log";
  auto w = Open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("before\n"));
  (*w)->SetRenameForTest([](const std::string&, const std::string&) { return EROFS; });
  auto [rotated, err] = (*w)->Rotate(FixedTime);
  EXPECT_EQ(rotated, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, EROFS));
  // rfind with position 0 returns 0 only when the message starts with this prefix; the text after
  // it is not checked.
  EXPECT_EQ(err.Text().rfind("logfile: rename \"" + path + "\" -> \"" + path + ".20260617-073016\": ", 0), 0u)
      << err.Text();
  ASSERT_TRUE((*w)->Write("after\n"));
  // The failed rotation kept the same open file, so the later write lands after the earlier one.
  EXPECT_EQ(Read(path), "before\nafter\n");
  EXPECT_FALSE(Exists(path + ".20260617-073016"));
}

}  // namespace
}  // namespace vn::logfile
