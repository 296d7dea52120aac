/*
 * Table tests for Clean, Join, Rel, Base, Dir and Ext, each case pairing an input with the wanted
 * output, plus file-system tests for Abs and EvalSymlinks inside a fresh temporary folder. The
 * folder path is resolved with std::filesystem::canonical first. That way expected EvalSymlinks
 * results can be written as plain concatenation even when the system temp folder sits behind a
 * symlink.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vn::path {
namespace {

TEST(Path, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},           {"//", "/"},
      {"abc", "abc"},     {"abc/", "abc"},      {"a//b", "a/b"},      {"a/./b", "a/b"},
      {"./a", "a"},       {"a/.", "a"},         {"a/b/..", "a"},      {"a/..", "."},
      {"..", ".."},       {"../..", "../.."},   {"../../a", "../../a"}, {"a/../..", ".."},
      {"/..", "/"},       {"/../a", "/a"},      {"/a/../../b", "/b"}, {"a/b/../../../c", "../c"},
      {"/abc/def/../../..", "/"}, {"abc/./../def", "def"}, {"./../a/", "../a"}, {"...", "..."},
      {".a/..b", ".a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Path, Join) {
  // Both forms give "/r/etc": the leading slash of a later element is only a separator, not a new
  // root.
  EXPECT_EQ(Join({"/r", "/etc"}), "/r/etc");
  EXPECT_EQ(Join("/r", "/etc"), "/r/etc");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
  // All-empty input gives "", not the "." that Clean alone returns.
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join(std::initializer_list<std::string_view>{}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"a/", "/b/"}), "a/b");
  // One ".." cancels "a", and the other is kept because nothing relative is left to remove.
  EXPECT_EQ(Join({"a", "../../b"}), "../b");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_EQ(Join(std::vector<std::string>{"/home", "u", "saves/../games"}), "/home/u/games");
  std::string root = "/root";
  EXPECT_EQ(Join(root, std::string_view("sub")), "/root/sub");
}

TEST(Path, Rel) {
  struct Case {
    std::string base, target, want;  // want "err" for an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b/c", "a/b", ".."},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"", "a", "a"},
      {"a", ".", ".."},
      {"../a", "../b", "../b"},
      {"/a/b", "/a/b/c", "c"},
      {"/a/b/c", "/a/x", "../../x"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"/../a", "/b", "../b"},
      {"/a/b", "a/b", "err"},
      {"a/b", "/a/b", "err"},
      {"..", "a", "err"},
      {"../a", "b", "err"},
      {"a", "../b", "../../b"},
  };
  // A base of "/../a" is cleaned to "/a" before matching, while bases starting with ".." fail
  // because the folder above them is unknown.
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      EXPECT_FALSE(r.has_value()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.target << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
  // The error text repeats the arguments as given, target first.
  EXPECT_EQ(Rel("b", "/a").error().Text(), "Rel: can't make /a relative to b");
}

TEST(Path, BaseDirExt) {
  struct Case {
    std::string in, base, dir, ext;
  } cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/", "/", "/", ""},
      {"///", "/", "/", ""},
      {"a", "a", ".", ""},
      {"a/", "a", "a", ""},
      {"a//", "a", "a", ""},
      {"/a", "a", "/", ""},
      {"/a/b/", "b", "/a/b", ""},
      {"a/b.txt", "b.txt", "a", ".txt"},
      {"/x/.config", ".config", "/x", ".config"},
      {"a.tar.lz4", "a.tar.lz4", ".", ".lz4"},
      {"a.d/file", "file", "a.d", ""},
      {"a/b/../c.", "c.", "a", "."},
      {"//a//b", "b", "/a", ""},
  };
  // Base removes trailing slashes but Dir keeps everything before the last slash: "a/" has base
  // "a" and dir "a". Ext looks only at the last element, so "a/b/../c." has ".".
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

// A unique temporary folder with its real (symlink-free) path.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-paths-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, which is why tmpl.data() is passed and
    // tmpl is then reused.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  // remove_all deletes symlinks themselves without following them.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

using PathFs = TempDir;

TEST_F(PathFs, Abs) {
  EXPECT_EQ(Abs("/a/../b/").value(), "/b");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(Abs("x/../y").value(), Join(cwd, "y"));
  // An empty path joins to the working folder itself.
  EXPECT_EQ(Abs("").value(), Clean(cwd));
}

TEST_F(PathFs, EvalSymlinks) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/real/sub");
  // A relative target is read from the link's own folder, so "rel" resolves inside dir_.
  fs::create_directory_symlink("real", dir_ + "/rel");          // relative link
  fs::create_directory_symlink(dir_ + "/real/sub", dir_ + "/abs");  // absolute link
  fs::create_directory_symlink("../../real", dir_ + "/real/sub/up");  // link through ".."
  fs::create_symlink("rel/sub", dir_ + "/chain");                // link to a path through a link
  { std::FILE* f = std::fopen((dir_ + "/real/file").c_str(), "w"); std::fclose(f); }
  // The two links point at each other, so only the link limit ends their resolution.
  fs::create_symlink("loop2", dir_ + "/loop1");
  fs::create_symlink("loop1", dir_ + "/loop2");

  auto eval = [](const std::string& p) {
    auto r = EvalSymlinks(p);
    return r ? *r : "error: " + r.error().Text();
  };
  EXPECT_EQ(eval(dir_ + "/rel/sub"), dir_ + "/real/sub");
  EXPECT_EQ(eval(dir_ + "/abs/"), dir_ + "/real/sub");
  EXPECT_EQ(eval(dir_ + "/abs/up/file"), dir_ + "/real/file");
  // chain becomes rel/sub, rel becomes real, "." is skipped, up turns into ../../real from
  // real/sub, then sub is entered and ".." leaves it.
  EXPECT_EQ(eval(dir_ + "/chain/./up/sub/.."), dir_ + "/real");
  EXPECT_EQ(eval(dir_ + "//real"), dir_ + "/real");

  auto missing = EvalSymlinks(dir_ + "/rel/nope/x");
  ASSERT_FALSE(missing.has_value());
  // The message names the resolved prefix real/nope, because dest has already replaced rel.
  EXPECT_EQ(missing.error().Text(), "lstat " + dir_ + "/real/nope: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ENOENT));
  // An element after a regular file gives ENOTDIR rather than ENOENT.
  EXPECT_TRUE(Is(EvalSymlinks(dir_ + "/real/file/x").error(), ENOTDIR));
  EXPECT_EQ(EvalSymlinks(dir_ + "/loop1").error().Text(), "EvalSymlinks: too many links");
}

}  // namespace
}  // namespace vn::path
