/*
 * Checks capture and restore together, for a folder save and a single-file save. Each case builds
 * a snapshot, then changes the save. It then extracts the archive into a staging folder beside the
 * save and swaps it over the save as its own destination. The save's tree afterwards must equal
 * the tree recorded before the capture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/paths.h"
#include "base/testutil.h"
#include "restore/extract.h"
#include "restore/swap.h"
#include "snapshot/build.h"

namespace vn::restore {
namespace {

namespace fs = std::filesystem;

// Maps each path relative to p to its contents, "/" for a folder and "?" for an unreadable file; a
// plain file is a one-entry map.
std::map<std::string, std::string> Tree(const std::string& p) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(p)) {
    out[""] = ReadFile(p).value_or("?");
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    out[fs::relative(e.path(), p).string()] = e.is_directory() ? "/" : ReadFile(e.path().string()).value_or("?");
  }
  return out;
}

// What the capture side writes, the restore side reads back byte for byte and swaps into place.
TEST(RoundTripTest, ABuiltSnapshotRestoresOverAnOlderSave) {
  struct Case {
    const char* name;
    bool folder;
  } cases[] = {{"folder save", true}, {"file save", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("vn-roundtrip");
    std::string save = dir / (c.folder ? "saves/Profile1" : "saves/profile.sav");
    if (c.folder) {
      // A 120-character folder name and an empty folder check that long names and empty folders
      // survive the round trip.
      ASSERT_FALSE(MkdirAll(save + "/" + std::string(120, 'd') + "/empty", 0755));
      ASSERT_FALSE(AtomicWriteFile(save + "/a.dat", std::string(5 << 20, 'a')));  // more than one block
      // A name with non-ASCII bytes must come back unchanged.
      ASSERT_FALSE(AtomicWriteFile(save + "/caf\xc3\xa9.sav", "accent"));
      ASSERT_FALSE(AtomicWriteFile(save + "/" + std::string(120, 'd') + "/deep.dat", "deep"));
    } else {
      ASSERT_FALSE(MkdirAll(path::Dir(save), 0755));
      ASSERT_FALSE(AtomicWriteFile(save, "level=3"));
    }
    auto want = Tree(save);

    snapshot::SnapshotRequest req;
    req.GameID = 7;
    req.SaveID = "s1";
    req.GameName = "<Game> & more";
    req.MonitoredLocation = save;
    req.Force = true;
    req.SaveLayoutBody = R"({"discovery": {"kind": "dirs"}})";
    auto built = snapshot::BuildSnapshot(Background(), dir / "cache", req);
    ASSERT_TRUE(built) << built.error().Text();
    ASSERT_FALSE(built->ArchivePath.empty());

    // The save moves on after the capture; the restore brings the captured state back.
    if (c.folder) {
      ASSERT_FALSE(AtomicWriteFile(save + "/a.dat", "changed"));
      ASSERT_FALSE(AtomicWriteFile(save + "/new.dat", "new"));
    } else {
      ASSERT_FALSE(AtomicWriteFile(save, "level=9"));
    }
    // Staging sits under the save's parent, on the same file system, since a rename across file
    // systems fails with ErrCrossDevice.
    auto staging = StagingDir::Create(path::Dir(save));
    ASSERT_TRUE(staging);
    auto extracted = ValidateAndExtract(Background(), built->ArchivePath, staging->path(), built->SnapshotID);
    ASSERT_TRUE(extracted) << extracted.error().Text();
    SwapOptions opts;
    opts.journal_path = dir / "restore-journal.json";
    Error err = SwapIntoPlace(save, *extracted, DestinationKind::kOwnSave, opts);
    ASSERT_FALSE(err) << err.Text();
    // The changed a.dat must be back, and new.dat must be gone.
    EXPECT_EQ(Tree(save), want);
  }
}

}  // namespace
}  // namespace vn::restore
