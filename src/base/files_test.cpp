/*
 * Exercises the file helpers inside a fresh temporary folder per test: each test builds paths with
 * P, then checks content, permission bits, leftover ".tmp" names and exact error texts, with the
 * errno checked through Is. TearDown removes the folder with RemoveAll, so every test also runs
 * that helper on whatever tree it leaves behind. UniqueFdTest needs no folder and checks
 * descriptor ownership on the two ends of a pipe.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vn {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/vn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // An Error tests false on success, so EXPECT_FALSE here means the whole test folder was removed.
  void TearDown() override { EXPECT_FALSE(RemoveAll(dir_)); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Lstat reads a link's own bits, and the 07777 mask drops the file-type bits while keeping
  // permission, setuid, setgid and sticky bits; a failed stat is recorded and gives 0.
  static mode_t Mode(const std::string& path) {
    auto st = Lstat(path);
    EXPECT_TRUE(st.has_value());
    return st ? st->st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  const std::string path = P("state.json");
  ASSERT_FALSE(AtomicWriteFile(path, "first"));
  EXPECT_EQ(ReadFile(path).value(), "first");
  ASSERT_FALSE(AtomicWriteFile(path, "second, longer"));
  EXPECT_EQ(ReadFile(path).value(), "second, longer");
  // The empty write shows that zero bytes still replace the content with an empty file.
  ASSERT_FALSE(AtomicWriteFileNoDirSync(path, ""));
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_EQ(Mode(path), 0600u);
}

// fchmod is used because open's 0666 is reduced by the umask; the default-mode write that follows
// must still end at 0600.
TEST_F(FilesTest, AtomicWriteForcesModeOnWiderTargetAndStaleTmp) {
  const std::string path = P("a");
  ASSERT_FALSE(AtomicWriteFile(path, "x", 0644));
  EXPECT_EQ(Mode(path), 0644u);
  // A stale temp file with wide modes must not pass them on.
  int fd = ::open((path + ".tmp").c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0666);
  ::close(fd);
  ASSERT_FALSE(AtomicWriteFile(path, "y"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(ReadFile(path).value(), "y");
}

TEST_F(FilesTest, AtomicWriteOntoFolderFailsCleanly) {
  const std::string path = P("folder");
  // The "inside" entry makes the folder non-empty, so the rename must fail; afterwards it also
  // shows the folder was left untouched.
  ASSERT_FALSE(MkdirAll(path + "/inside", 0755));
  Error err = AtomicWriteFile(path, "data");
  ASSERT_TRUE(err);
  // rfind with position 0 returns 0 only when the text starts with this prefix, leaving the
  // system's message at the end unchecked.
  EXPECT_EQ(err.Text().rfind("rename tmp to dest: rename: rename " + path + ".tmp " + path + ": ", 0), 0u) << err.Text();
  // Renaming a file over a folder yields a different errno on different systems, so any of these
  // three is accepted.
  EXPECT_TRUE(Is(err, EISDIR) || Is(err, ENOTEMPTY) || Is(err, EEXIST)) << err.Text();
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_TRUE(Exists(path + "/inside"));
}

TEST_F(FilesTest, AtomicWriteDoesNotFollowTmpSymlink) {
  const std::string victim = P("victim");
  ASSERT_FALSE(AtomicWriteFile(victim, "keep"));
  // "a.tmp" already exists as a link to victim; the write must refuse to open through it rather
  // than overwrite victim.
  ASSERT_EQ(::symlink(victim.c_str(), P("a.tmp").c_str()), 0);
  Error err = AtomicWriteFile(P("a"), "evil");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open tmp file: open " + P("a.tmp") + ": too many levels of symbolic links");
  EXPECT_TRUE(Is(err, ELOOP));
  EXPECT_EQ(ReadFile(victim).value(), "keep");
}

TEST_F(FilesTest, AtomicWriteInMissingFolder) {
  Error err = AtomicWriteFile(P("missing/a"), "x");
  EXPECT_EQ(err.Text(), "open tmp file: open " + P("missing/a.tmp") + ": no such file or directory");
  EXPECT_TRUE(Is(err, ENOENT));
}

TEST_F(FilesTest, CopyFile) {
  // The destination already exists with mode 0644, so the copy must both replace its content and
  // narrow it to 0600.
  ASSERT_FALSE(AtomicWriteFile(P("src"), std::string(200000, 'z'), 0644));
  ASSERT_FALSE(AtomicWriteFile(P("src.bak"), "old", 0644));
  ASSERT_FALSE(CopyFile(P("src"), P("src.bak"), 0600));
  EXPECT_EQ(ReadFile(P("src.bak")).value(), std::string(200000, 'z'));
  EXPECT_EQ(Mode(P("src.bak")), 0600u);
  EXPECT_FALSE(Exists(P("src.bak.tmp")));

  // A failure on the source side must leave neither the destination nor its temp file behind.
  Error err = CopyFile(P("nope"), P("dst"), 0600);
  EXPECT_EQ(err.Text(), "open " + P("nope") + ": no such file or directory");
  EXPECT_TRUE(Is(err, ENOENT));
  EXPECT_FALSE(Exists(P("dst")));
  EXPECT_FALSE(Exists(P("dst.tmp")));
}

TEST_F(FilesTest, MkdirAll) {
  EXPECT_FALSE(MkdirAll(P("a/b/c"), 0700));
  EXPECT_EQ(Mode(P("a/b/c")) & 0777, 0700u);
  EXPECT_FALSE(MkdirAll(P("a/b/c"), 0700));   // existing folder
  EXPECT_FALSE(MkdirAll(P("a/b/d//"), 0700));  // trailing slashes
  EXPECT_TRUE(Exists(P("a/b/d")));
  ASSERT_EQ(::symlink(P("a").c_str(), P("link").c_str()), 0);
  EXPECT_FALSE(MkdirAll(P("link/e"), 0700));  // a link to a folder is a folder
  EXPECT_TRUE(Exists(P("a/e")));

  ASSERT_FALSE(AtomicWriteFile(P("file"), "x"));
  Error err = MkdirAll(P("file"), 0700);
  EXPECT_EQ(err.Text(), "mkdir " + P("file") + ": not a directory");
  EXPECT_TRUE(Is(err, ENOTDIR));
  // The error names the first component that is not a folder, not the full requested path.
  err = MkdirAll(P("file/sub/deeper"), 0700);
  EXPECT_EQ(err.Text(), "mkdir " + P("file") + ": not a directory");
}

TEST_F(FilesTest, ReadAndStatErrors) {
  auto r = ReadFile(P("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ENOENT));
  auto s = Stat(P("missing"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "stat " + P("missing") + ": no such file or directory");
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), EISDIR)) << d.error().Text();

  ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);
  EXPECT_FALSE(Exists(P("dangling")));
  EXPECT_TRUE(Lstat(P("dangling")).has_value());
}

TEST_F(FilesTest, RemoveAllDoesNotFollowLinks) {
  ASSERT_FALSE(MkdirAll(P("outside"), 0700));
  ASSERT_FALSE(AtomicWriteFile(P("outside/keep"), "k"));
  ASSERT_FALSE(MkdirAll(P("tree/a/b"), 0700));
  ASSERT_FALSE(AtomicWriteFile(P("tree/a/b/f"), "f"));
  ASSERT_FALSE(AtomicWriteFile(P("tree/g"), "g"));
  // The link points outside the tree; removal must delete the link itself and leave outside/keep
  // in place.
  ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/a/link").c_str()), 0);
  EXPECT_FALSE(RemoveAll(P("tree")));
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_TRUE(Exists(P("outside/keep")));
  EXPECT_FALSE(RemoveAll(P("tree")));  // missing is fine
  ASSERT_FALSE(AtomicWriteFile(P("plain"), "p"));
  EXPECT_FALSE(RemoveAll(P("plain")));
  EXPECT_FALSE(Exists(P("plain")));
  // A path ending in ".." is refused with EINVAL.
  EXPECT_TRUE(Is(RemoveAll(P("outside/..")), EINVAL));
}

// A file the system refuses to delete (made immutable, since tests may run as root) is reported
// with the refusal itself, wherever it lies in the tree.
TEST_F(FilesTest, RemoveAllReportsWhyAFileStays) {
  ASSERT_FALSE(MkdirAll(P("tree/sub"), 0700));
  ASSERT_FALSE(AtomicWriteFile(P("tree/sub/stuck"), "s"));
  ASSERT_FALSE(AtomicWriteFile(P("alone"), "a"));
  const std::string cmd = "chattr +i '" + P("tree/sub/stuck") + "' '" + P("alone") + "' 2>/dev/null";
  // chattr may be missing or unsupported by the file system, in which case the test is skipped.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  Error in_tree = RemoveAll(P("tree"));
  Error alone = RemoveAll(P("alone"));
  (void)!std::system(("chattr -i '" + P("tree/sub/stuck") + "' '" + P("alone") + "'").c_str());
  for (const auto& [err, path] : {std::pair{in_tree, P("tree/sub/stuck")}, std::pair{alone, P("alone")}}) {
    EXPECT_EQ(err.Text(), "remove " + path + ": operation not permitted");
    EXPECT_TRUE(Is(err, EPERM)) << err.Text();
  }
}

TEST(UniqueFdTest, ClosesAndReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int raw;
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    UniqueFd c(std::move(a));
    EXPECT_FALSE(a.valid());
    raw = b.release();
    EXPECT_EQ(c.Close(), 0);
    EXPECT_FALSE(c.valid());
  }
  // c held fds[0] and closed it, so fcntl fails on it; raw was released from b and survived b's
  // destruction, so it must be closed by hand.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  ::close(raw);
}

}  // namespace
}  // namespace vn
