/*
 * Tests payload selection by building small trees of files, folders, links and fifos under a
 * temporary folder. Each tree is scanned with ScanPayload, and the archive paths or error text are
 * compared with a table of cases. Each case also checks that ScanPayloadList returns the same
 * entries, sorted by archive path, with the times lstat reports. It also checks that
 * PayloadNewestMtime agrees with PayloadMaxMtimePaths over the scanned files. A separate test
 * drives PayloadPaths and PayloadMaxMtimePaths directly with folders, a link and a missing path.
 */
#include "snapshot/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/testutil.h"
#include "snapshot/test_tree.h"

namespace vn::snapshot {
namespace {

using testing::MakeTree;

// Turns a scan into one string so a whole result compares at once; no space goes before the first
// path, so entries "save/" and "save/a" give "save/ save/a".
std::string Join(const std::vector<PayloadEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : " ") + e.ArchivePath;
  return out;
}

// Plain string comparison is byte order, the order PayloadList promises. The argument is taken by
// value so the caller's scan keeps its scan order.
std::vector<PayloadEntry> SortedCopy(std::vector<PayloadEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const PayloadEntry& a, const PayloadEntry& b) { return a.ArchivePath < b.ArchivePath; });
  return entries;
}

// lstat reports a link's own time rather than its target's, matching scans that never follow
// links. A failing call records a test failure naming the path and returns the zeroed struct.
struct stat LstatFor(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

PayloadClause Clause(std::string kind, Matcher m = {}, bool recursive = false) {
  return PayloadClause{.Kind = std::move(kind), .Matcher = std::move(m), .Recursive = recursive};
}
// Optional turns a missing target into no entry instead of an error, as named_optional_missing
// expects.
PayloadClause Named(std::string name, bool optional = false) {
  return PayloadClause{.Kind = "named", .Name = std::move(name), .Optional = optional};
}

// One table row. In the tree lines as used below, "=" precedes a file's content, a trailing "/"
// marks a folder, "->" a link and "|" a fifo.
struct ScanCase {
  const char* name;
  std::vector<std::string> tree;  // under <tmp>/saves
  const char* entry;              // relative to <tmp>/saves
  std::vector<PayloadClause> includes;
  std::vector<PayloadClause> excludes;
  const char* want;  // archive paths joined by spaces, or the error text with <root> for the folder
};

// Lets gtest print a failing case by its name instead of the struct's raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, Selects) {
  const ScanCase& c = GetParam();
  // Each case gets its own temporary folder, so trees of different cases never mix.
  vn::testutil::TempDir tmp("vn-payload");
  std::string root = tmp / "saves";
  MakeTree(root, c.tree);
  const std::string entry = root + "/" + c.entry;
  auto got = ScanPayload(entry, c.includes, c.excludes);
  std::string text = got ? Join(*got) : got.error().Text();
  // Error texts contain the temporary folder, which differs per run; every occurrence becomes
  // <root>. The search restarts from the beginning each time, which ends because "<root>" never
  // contains the folder path.
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  EXPECT_EQ(text, c.want);

  // The build's list holds the same entries sorted by archive path, with the same absolute paths
  // and the times the scan saw; the engine's newest time is that of the listed files.
  auto list = ScanPayloadList(entry, c.includes, c.excludes);
  auto newest = PayloadNewestMtime(entry, c.includes, c.excludes);
  // The scan variants must succeed or fail together, with identical error text, so the list and
  // newest-time scans cannot apply different selection rules from ScanPayload.
  ASSERT_EQ(list.has_value(), got.has_value());
  ASSERT_EQ(newest.has_value(), got.has_value());
  if (!got) {
    EXPECT_EQ(list.error().Text(), got.error().Text());
    EXPECT_EQ(newest.error().Text(), got.error().Text());
    return;
  }
  std::vector<PayloadEntry> listed;
  for (size_t i = 0; i < list->size(); i++) {
    listed.push_back({std::string(list->ArchivePath(i)), list->AbsPath(i), list->IsDir(i)});
    // Entry 0 is always "save/", whose absolute path is empty, so there is nothing to lstat.
    if (i == 0) continue;
    auto st = LstatFor(list->AbsPath(i));
    EXPECT_EQ(list->Mtime(i), MtimeOf(st)) << list->AbsPath(i);
  }
  // Comparing with the sorted scan checks both the sort and that no entry was added, lost or
  // changed in type or absolute path.
  EXPECT_EQ(listed, SortedCopy(*got));
  std::vector<std::string> files;
  for (const auto& e : *got) {
    if (!e.IsDir) files.push_back(e.AbsPath);
  }
  // Only regular files count for the newest time, so folders are left out of the expected list.
  auto want_newest = PayloadMaxMtimePaths(files);
  ASSERT_TRUE(want_newest);
  EXPECT_EQ(newest->Found, want_newest->Found);
  EXPECT_EQ(newest->Newest, want_newest->Newest);
}

// Glob for names ending in ".sav", shared by several cases.
const Matcher kSav{.Lang = "glob", .Include = "*.sav"};

// Scan order is not byte order: in whole_folder the scan yields "save/P1/a/" before "save/P1/a-b/"
// and "save/P1/a.txt", while sorting puts "a-b/" and "a.txt" first because '-' and '.' sort below
// '/'. In same_stem, entry "Profile1.sav" pulls in "Profile1" and "Profile1.bak" but not
// "Profile10.sav". The final lambda names each instance after its case, so a failure reads as
// Cases/ScanTest.Selects/same_stem.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTest,
    ::testing::Values(
        ScanCase{"whole_folder", {"P1/b.dat=b", "P1/a-b/x=1", "P1/a.txt=2", "P1/a/y=3", "P1/empty/"}, "P1", {}, {},
                 "save/ save/P1/ save/P1/a/ save/P1/a/y save/P1/a-b/ save/P1/a-b/x save/P1/a.txt save/P1/b.dat "
                 "save/P1/empty/"},
        ScanCase{"whole_file", {"profile.sav=x", "other.sav=y"}, "profile.sav", {}, {}, "save/ save/profile.sav"},
        ScanCase{"link_entry", {"real/", "P1->real"}, "P1", {}, {},
                 "unsupported file type at monitored location <root>/P1"},
        ScanCase{"missing_entry", {}, "P1", {}, {},
                 "stat monitored location: lstat <root>/P1: no such file or directory"},
        ScanCase{"link_in_walk", {"P1/a=1", "P1/l->a"}, "P1", {}, {},
                 "unsupported file type L--------- at path <root>/P1/l"},
        ScanCase{"fifo_in_walk", {"P1/q|"}, "P1", {}, {}, "unsupported file type p--------- at path <root>/P1/q"},
        ScanCase{"links_and_fifos_left_out_by_files",
                 {"P1/a.sav=1", "P1/l.sav->a.sav", "P1/q.sav|", "P1/d.sav/"}, "P1", {Clause("files", kSav)}, {},
                 "save/ save/P1/a.sav"},
        ScanCase{"windows_only_clause", {"P1/a=1"}, "P1",
                 {PayloadClause{.Kind = "bogus", .Platform = {"windows"}}}, {}, "save/"},
        ScanCase{"linux_clause", {"P1/a=1"}, "P1", {PayloadClause{.Kind = "subtree", .Platform = {"linux", "windows"}}},
                 {}, "save/ save/P1/ save/P1/a"},
        ScanCase{"unsupported_kind", {"P1/a=1"}, "P1", {Clause("bogus")}, {},
                 "payload: unsupported clause kind \"bogus\""},
        ScanCase{"exclude_folder_not_prefix", {"P1/cache/x=1", "P1/cache2/x=2"}, "P1", {},
                 {Named("cache")}, "save/ save/P1/ save/P1/cache2/ save/P1/cache2/x"},
        ScanCase{"exclude_files_by_glob", {"P1/a.sav=1", "P1/b.log=2"}, "P1", {},
                 {Clause("files", {.Lang = "glob", .Include = "*.log"})}, "save/ save/P1/ save/P1/a.sav"},
        ScanCase{"same_file_twice", {"P1/a.sav=1"}, "P1", {Named("a.sav"), Clause("files", kSav)}, {},
                 "save/ save/P1/a.sav"},
        ScanCase{"restore_artifacts", {"P1.sav=1", "P1.sav.__vn_tmp_old__=2", "P1/vn-restore-1234/x=3", "P1/k=4",
                                       "vn-restore-9=5", "P1.txt=6"},
                 "P1", {Clause("subtree"), Clause("sibling_files")}, {},
                 "save/ save/P1/ save/P1/k save/P1.sav save/P1.txt"},
        ScanCase{"same_stem", {"Profile1.sav=1", "Profile1.bak=2", "Profile1=3", "Profile10.sav=4"}, "Profile1.sav",
                 {Clause("subtree"), Clause("sibling_files_same_stem")}, {},
                 "save/ save/Profile1.sav save/Profile1 save/Profile1.bak"},
        ScanCase{"same_stem_without_dot", {"README=1", "README.txt=2", "READ.ME=3"}, "README",
                 {Clause("sibling_files_same_stem")}, {}, "save/ save/README.txt"},
        ScanCase{"siblings_skip_links_and_dirs", {"e.sav=1", "f.sav=2", "g.sav->f.sav", "h.sav/"}, "e.sav",
                 {Clause("sibling_files", kSav)}, {}, "save/ save/f.sav"},
        ScanCase{"siblings_through_linked_parent", {"real/e.sav=1", "real/f.sav=2", "linked->real"}, "linked/e.sav",
                 {Clause("subtree"), Clause("sibling_files", kSav)}, {}, "save/ save/e.sav save/f.sav"},
        ScanCase{"non_utf8_name", {"P1/a\xff.sav=1"}, "P1", {}, {}, "non-UTF-8 path: \"P1/a\\xff.sav\""},
        ScanCase{"bad_regex_on_empty_folder", {"P1/"}, "P1", {Clause("files", {.Lang = "regex", .Include = "("})},
                 {}, "payload: bad include regex \"(\": missing ): ("},
        ScanCase{"bad_exclude_regex", {"P1/"}, "P1",
                 {Clause("dirs", {.Lang = "regex", .Include = "a", .Exclude = "[z"})}, {},
                 "payload: bad exclude regex \"[z\": missing ]: [z"},
        ScanCase{"bad_regex_in_sibling_clause_on_file", {"e.sav=1"}, "e.sav",
                 {Clause("sibling_files", {.Lang = "regex", .Include = "("})}, {},
                 "payload: bad include regex \"(\": missing ): ("},
        ScanCase{"bad_regex_ignored_for_file_entry", {"e.sav=1"}, "e.sav",
                 {Clause("subtree"), Clause("files", {.Lang = "regex", .Include = "("})}, {}, "save/ save/e.sav"},
        ScanCase{"bad_glob_untested", {"P1/"}, "P1", {Clause("files", {.Lang = "glob", .Include = "[a"})}, {},
                 "save/"},
        ScanCase{"bad_glob_tested", {"P1/a=1"}, "P1", {Clause("files", {.Lang = "glob", .Include = "[a"})}, {},
                 "payload: bad glob \"[a\": syntax error in pattern"},
        ScanCase{"regex_unanchored", {"P1/slot1.dat=1", "P1/x.datx=2", "P1/y.txt=3"}, "P1",
                 {Clause("files", {.Lang = "regex", .Include = "\\.dat"})}, {},
                 "save/ save/P1/slot1.dat save/P1/x.datx"},
        ScanCase{"recursive_files", {"P1/a.sav=1", "P1/s/b.sav=2", "P1/s/c.txt=3", "P1/skip/d.sav=4"}, "P1",
                 {Clause("files", {.Lang = "glob", .Include = "*.sav", .Exclude = "skip"}, true)}, {},
                 "save/ save/P1/a.sav save/P1/s/b.sav"},
        ScanCase{"recursive_dirs_nested", {"P1/slot1/slot2/x=1", "P1/other/slot3/", "P1/cache/slot4/"}, "P1",
                 {Clause("dirs", {.Lang = "glob", .Include = "slot*", .Exclude = "cache"}, true)}, {},
                 "save/ save/P1/other/slot3/ save/P1/slot1/ save/P1/slot1/slot2/ save/P1/slot1/slot2/x"},
        ScanCase{"non_recursive_dirs", {"P1/slot1/a=1", "P1/x/slot2/"}, "P1", {Clause("dirs", {.Include = "slot*"})},
                 {}, "save/ save/P1/slot1/ save/P1/slot1/a"},
        ScanCase{"named_escapes", {"P1/"}, "P1", {Named("../x")}, {},
                 "payload: named target \"../x\" escapes the discovered entry"},
        ScanCase{"named_missing", {"P1/"}, "P1", {Named("x")}, {},
                 "payload: named target \"x\" not found under <root>/P1"},
        ScanCase{"named_optional_missing", {"P1/"}, "P1", {Named("x", true)}, {}, "save/"},
        ScanCase{"named_link", {"P1/a=1", "P1/l->a"}, "P1", {Named("l")}, {},
                 "payload: named target \"l\" is not a regular file or directory"},
        ScanCase{"named_on_file_entry", {"e.sav=1"}, "e.sav", {Named("x")}, {}, "save/"}),
    [](const auto& info) { return std::string(info.param.name); });

// A recursive files clause yields only the two regular files; the folder s and the link l are left
// out.
TEST(PayloadPathsTest, FilesOnlyAndNewestMtime) {
  vn::testutil::TempDir tmp("vn-payload");
  MakeTree(tmp.path(), {"P1/a=1", "P1/s/b=2", "P1/l->a"});
  testing::SetMtime(tmp / "P1/a", 100, 5);
  testing::SetMtime(tmp / "P1/s/b", 100, 7);
  testing::SetMtime(tmp / "P1/s", 500);
  auto paths = PayloadPaths(tmp / "P1", {Clause("files", {}, true)}, {});
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_EQ(*paths, (std::vector<std::string>{tmp / "P1/a", tmp / "P1/s/b"}));

  // Folder s has the largest time (500 s) and l is a link, yet the result is 100 s 7 ns. Only
  // regular files count, and the nanoseconds decide between a (5) and b (7).
  auto newest = PayloadMaxMtimePaths({tmp / "P1/a", tmp / "P1/s/b", tmp / "P1/s", tmp / "P1/l"});
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->Found);
  EXPECT_EQ(newest->Newest.unix_seconds, 100);
  EXPECT_EQ(newest->Newest.nanos, 7);

  // A list without any regular file is not an error; Found just stays false.
  auto none = PayloadMaxMtimePaths({tmp / "P1/s"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);

  // A missing path fails with lstat's error wrapped under "stat <path>: ", and its errno stays
  // reachable through Is.
  auto missing = PayloadMaxMtimePaths({tmp / "gone"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + tmp / "gone" + ": lstat " + tmp / "gone" + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ENOENT));
}

}  // namespace
}  // namespace vn::snapshot
