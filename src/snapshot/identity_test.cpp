/*
 * Checks that ComputeSnapshotID gives fixed digests and agrees with b3sum over a stream written
 * out by hand. It also checks that the id follows names and content, not location, times or modes,
 * and that a file swapped for a link or pipe after the scan, or a cancelled context, ends the hash
 * with an error. Each test builds a tree under its own temporary folder with MakeTree, scans it
 * with ScanPayloadList, then hashes the list it got.
 */
#include "snapshot/identity.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "snapshot/errors.h"
#include "snapshot/test_tree.h"

namespace vn::snapshot {
namespace {

using testing::MakeTree;

// A failed scan or hash comes back as its error text rather than an id, so a failure shows up as a
// mismatch in the caller's comparison; a good id is 64 characters long, which
// ContentNamesTheSnapshot checks before comparing ids.
std::string IdOf(const std::string& entry) {
  auto payload = ScanPayloadList(entry, {}, {});
  if (!payload) return payload.error().Text();
  auto id = ComputeSnapshotID(Background(), *payload);
  return id ? id->ID : id.error().Text();
}

TEST(IdentityTest, GoldenVectors) {
  vn::testutil::TempDir tmp("vn-identity");
  MakeTree(tmp.path(), {"Profile1/a.dat=hello"});
  // printf 'Profile1/\0Profile1/a.dat\0hello' | b3sum
  EXPECT_EQ(IdOf(tmp / "Profile1"), "5f2fe0432092837249cef949bff8619c245cc25872fe8c9d56909b04f0f8e445");

  // A forced capture whose clauses matched nothing hashes the empty input (printf '' | b3sum).
  auto nothing = ScanPayloadList(tmp / "Profile1", {{.Kind = "named", .Name = "missing", .Optional = true}}, {});
  ASSERT_TRUE(nothing);
  // The optional named clause finds nothing, so the list holds only the root "save/", whose hashed
  // path is empty once its five characters are cut, so nothing reaches the hasher and FileCount
  // stays 0.
  ASSERT_EQ(nothing->size(), 1u);
  auto id = ComputeSnapshotID(Background(), *nothing);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ID, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(id->FileCount, 0);
}

// The hashed stream, written out by hand in sorted order, gives the same digest under b3sum:
// "a-b/" sorts before "a.txt" and both before "a/", and file contents larger than the read buffer
// are streamed whole.
TEST(IdentityTest, MatchesB3sumOverSortedStream) {
  vn::testutil::TempDir tmp("vn-identity");
  // 3 MiB plus 17 bytes is more than three 1 MiB read buffers, so the file is read in four pieces,
  // the last one short; the patterned bytes make a lost or repeated piece change the digest.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7919 % 251);
  MakeTree(tmp.path(), {"S/a/x=1", "S/a-b/y=22", "S/a.txt=333", "S/empty/"});
  ASSERT_FALSE(AtomicWriteFile(tmp / "S/big.bin", big));

  std::string stream;
  auto add = [&](std::string path, std::string_view content) {
    stream += path;
    stream += '\0';
    stream += content;
  };
  // Entries go in bytewise order: '-' (0x2D) sorts before '.' (0x2E), which sorts before '/'
  // (0x2F), so "S/a-b/" and "S/a.txt" come before "S/a/"; the "save/" prefix is already cut and a
  // folder adds only its path and a NUL.
  add("S/", "");
  add("S/a-b/", "");
  add("S/a-b/y", "22");
  add("S/a.txt", "333");
  add("S/a/", "");
  add("S/a/x", "1");
  add("S/big.bin", big);
  add("S/empty/", "");
  ASSERT_FALSE(AtomicWriteFile(tmp / "stream", stream));
  std::string want = testing::RunShell("b3sum --no-names " + tmp / "stream");
  // b3sum --no-names prints 64 hex digits and a newline, hence 65 characters; the newline is cut
  // off when comparing.
  ASSERT_EQ(want.size(), 65u);

  auto payload = ScanPayloadList(tmp / "S", {}, {});
  ASSERT_TRUE(payload);
  auto id = ComputeSnapshotID(Background(), *payload);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ID, want.substr(0, 64));
  // Four files: a/x, a-b/y, a.txt and big.bin; folders count toward neither FileCount nor
  // TotalBytes.
  EXPECT_EQ(id->FileCount, 4);
  EXPECT_EQ(id->TotalBytes, static_cast<int64_t>(1 + 2 + 3 + big.size()));
}

TEST(IdentityTest, ContentNamesTheSnapshot) {
  vn::testutil::TempDir tmp("vn-identity");
  MakeTree(tmp.path(), {"one/P/a.dat=hello", "one/P/sub/b=x", "two/deeper/P/a.dat=hello", "two/deeper/P/sub/b=x"});
  const std::string first = IdOf(tmp / "one/P");
  ASSERT_EQ(first.size(), 64u) << first;
  EXPECT_EQ(IdOf(tmp / "two/deeper/P"), first) << "same payload elsewhere";

  // Modification time and mode are not part of the hashed stream, so changing them leaves the id
  // as it was.
  testing::SetMtime(tmp / "one/P/a.dat", 12345);
  ASSERT_EQ(::chmod((tmp / "one/P/sub/b").c_str(), 0600), 0);
  EXPECT_EQ(IdOf(tmp / "one/P"), first) << "touched and chmod-ed";

  ASSERT_EQ(::rename((tmp / "one/P/a.dat").c_str(), (tmp / "one/P/c.dat").c_str()), 0);
  EXPECT_NE(IdOf(tmp / "one/P"), first) << "renamed";

  // An empty folder adds its path and a NUL to the stream, so adding one changes the id.
  MakeTree(tmp.path(), {"two/deeper/P/new/"});
  EXPECT_NE(IdOf(tmp / "two/deeper/P"), first) << "an empty folder counts";
}

TEST(IdentityTest, RefusesLinksSwappedInAndStopsOnContext) {
  vn::testutil::TempDir tmp("vn-identity");
  // Two rounds: "l" becomes a link to a file outside the payload and "q" a named pipe, each
  // swapped in after the scan recorded a regular file; OpenPayloadFile refuses the link through
  // O_NOFOLLOW and the pipe through its regular-file check.
  for (const char* name : {"l", "q"}) {
    SCOPED_TRACE(name);
    MakeTree(tmp.path(), {"P/a=1", "secret=s", std::string("P/") + name + "=x"});
    auto payload = ScanPayloadList(tmp / "P", {}, {});
    ASSERT_TRUE(payload);
    // Swapped in after the scan saw a regular file.
    const std::string path = tmp / ("P/" + std::string(name));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    MakeTree(tmp.path(), {std::string("P/") + name + (name[0] == 'l' ? "->../secret" : "|")});
    auto id = ComputeSnapshotID(Background(), *payload);
    ASSERT_FALSE(id);
    // LstatPath still succeeds on the swapped-in path, so the failure arrives as "open <path>:
    // ..." rather than as a pre-stat error.
    EXPECT_TRUE(id.error().Text().starts_with("open " + path + ": ")) << id.error().Text();
    // Removing the swapped-in entry leaves only regular files for the next round and for the
    // cancel check below.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  auto payload = ScanPayloadList(tmp / "P", {}, {});
  ASSERT_TRUE(payload);
  auto [ctx, cancel] = WithCancel(Background());
  // The context is cancelled before the call, so the check at the top of the first loop round
  // returns its error before any file is opened.
  cancel();
  auto id = ComputeSnapshotID(ctx, *payload);
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), ErrCanceled));
}

}  // namespace
}  // namespace vn::snapshot
