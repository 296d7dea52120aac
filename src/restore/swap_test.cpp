#include "restore/swap.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/testutil.h"
#include "restore/extract.h"
#include "restore/restore.h"

extern char** environ;

namespace vn::restore {
namespace {

namespace fs = std::filesystem;

// Every path below `dir` with its content ("/" for folders).
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path().string()).value_or("?");
  }
  return out;
}

// A save at `p`: a file with `content`, or (folder) a folder holding "a.dat" and "sub/b.dat".
void MakeSave(const std::string& p, bool folder, const std::string& content) {
  if (!folder) {
    ASSERT_FALSE(AtomicWriteFile(p, content));
    return;
  }
  ASSERT_FALSE(MkdirAll(p + "/sub", 0755));
  ASSERT_FALSE(AtomicWriteFile(p + "/a.dat", content));
  ASSERT_FALSE(AtomicWriteFile(p + "/sub/b.dat", content + "-b"));
}

std::string SaveContent(const std::string& p) {
  if (fs::is_directory(p)) return ReadFile(p + "/a.dat").value_or("") + "|" + ReadFile(p + "/sub/b.dat").value_or("");
  return ReadFile(p).value_or("<missing>");
}

// A rename that fails with `err` on call number `fail_at` (counting from 1) and renames otherwise.
struct FailingRename {
  int fail_at;
  int err;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Error operator()(const std::string& from, const std::string& to) const {
    if (++*calls == fail_at) return Error::Sys("rename", from + " " + to, err);
    return OsRename(from, to);
  }
};

TEST(SwapTest, ReplacesWhatWasThereAndLeavesNothingBeside) {
  struct Case {
    const char* name;
    bool dest_exists, dest_folder, new_folder;
  } cases[] = {
      {"into nothing", false, false, false},
      {"file over file", true, false, false},
      {"folder over folder", true, true, true},
      {"file over a non-empty folder", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("vn-swap");
    std::string dest = dir / "Profile1", fresh = dir / "vn-restore-x/extract/save/Profile1";
    ASSERT_FALSE(MkdirAll(path::Dir(fresh), 0755));
    if (c.dest_exists) MakeSave(dest, c.dest_folder, "old");
    MakeSave(fresh, c.new_folder, "new");
    SwapOptions opts;
    opts.journal_path = dir / "restore-journal.json";
    Extracted extracted{path::Dir(fresh), {"Profile1"}, fresh};

    ASSERT_FALSE(SwapIntoPlace(dest, extracted, DestinationKind::kOwnSave, opts));
    EXPECT_EQ(SaveContent(dest), c.new_folder ? "new|new-b" : "new");
    EXPECT_FALSE(Exists(dest + std::string(kTmpOldSuffix)));
    EXPECT_FALSE(Exists(dest + std::string(kTmpNewSuffix)));
    EXPECT_FALSE(Exists(opts.journal_path));
  }
}

TEST(SwapTest, AFailedRenameLeavesThePreviousCopy) {
  struct Case {
    const char* name;
    int fail_at, err;
    std::string want;
    bool cross_device;
  } cases[] = {
      {"new to tmp-new across devices", 1, EXDEV, "atomic swap: restore: atomic rename across filesystems", true},
      {"new to tmp-new", 1, EIO, "atomic swap: rename new to tmp_new: rename ", false},
      {"dest aside across devices", 2, EXDEV, "atomic swap: restore: atomic rename across filesystems", true},
      {"dest aside", 2, ENOENT, "atomic swap: rename dest to tmp_old: rename ", false},
      {"tmp-new in place across devices", 3, EXDEV, "atomic swap: restore: atomic rename across filesystems", true},
      {"tmp-new in place", 3, EIO, "atomic swap: rename tmp_new to dest: rename ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("vn-swapfail");
    std::string dest = dir / "root/Profile1", fresh = dir / "root/vn-restore-x/Profile1";
    ASSERT_FALSE(MkdirAll(path::Dir(fresh), 0755));
    MakeSave(dest, true, "old");
    MakeSave(fresh, true, "new");
    SwapOptions opts;
    opts.rename = FailingRename{c.fail_at, c.err};
    opts.journal_path = dir / "restore-journal.json";

    Error err = SwapIntoPlace(dest, {path::Dir(fresh), {"Profile1"}, fresh}, DestinationKind::kOwnSave, opts);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    EXPECT_EQ(Is(err, ErrCrossDevice), c.cross_device);
    EXPECT_EQ(SaveContent(dest), "old|old-b");
    EXPECT_FALSE(Exists(dest + std::string(kTmpOldSuffix)));
    EXPECT_FALSE(Exists(dest + std::string(kTmpNewSuffix)));
    EXPECT_FALSE(Exists(opts.journal_path));
  }
}

TEST(SwapTest, ARollbackStepThatFailsIsLoggedAndTheSwapsErrorStays) {
  testutil::TempDir dir("vn-rollbackfail");
  std::string dest = dir / "root/Profile1", fresh = dir / "root/vn-restore-x/Profile1";
  ASSERT_FALSE(MkdirAll(path::Dir(fresh), 0755));
  MakeSave(dest, true, "old");
  MakeSave(fresh, true, "new");
  ScopedLogCapture logs;
  SwapOptions opts;
  // The destination cannot be moved aside across devices, and the new copy then not moved back.
  auto calls = std::make_shared<int>(0);
  opts.rename = [calls](const std::string& from, const std::string& to) -> Error {
    ++*calls;
    if (*calls == 2) return Error::Sys("rename", from + " " + to, EXDEV);
    if (*calls == 3) return Error::Sys("rename", from + " " + to, EIO);
    return OsRename(from, to);
  };
  opts.journal_path = dir / "restore-journal.json";

  Error err = SwapIntoPlace(dest, {path::Dir(fresh), {"Profile1"}, fresh}, DestinationKind::kOwnSave, opts);
  EXPECT_TRUE(Is(err, ErrCrossDevice)) << err.Text();
  EXPECT_EQ(SaveContent(dest), "old|old-b");
  auto step = logs->Find("restore: rollback step failed");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Text("step"), "move the new copy back");
  EXPECT_EQ(step->Text("path"), dest + std::string(kTmpNewSuffix));
  EXPECT_TRUE(step->Text("error").ends_with("input/output error")) << step->Text("error");
}

TEST(SwapTest, PermissionFailuresAreRetriedOnTheClock) {
  testutil::TempDir dir("vn-retry");
  std::string dest = dir / "save.dat", fresh = dir / "new.dat";
  MakeSave(dest, false, "old");
  MakeSave(fresh, false, "new");
  FakeClock clock;
  ScopedLogCapture logs;
  SwapOptions opts;
  opts.clock = &clock;
  auto attempts = std::make_shared<int>(0);
  opts.rename = [attempts](const std::string& from, const std::string& to) -> Error {
    if (from.ends_with("save.dat")) {
      ++*attempts;
      return Error::Sys("rename", from + " " + to, EACCES);
    }
    return OsRename(from, to);
  };

  Error err;
  std::thread swap([&] { err = SwapIntoPlace(dest, {dir.path(), {"new.dat"}, fresh}, DestinationKind::kOwnSave, opts); });
  std::chrono::milliseconds waited{0};
  for (auto wait : {50, 100, 250, 500, 1000}) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(std::chrono::milliseconds(wait));
    waited += std::chrono::milliseconds(wait);
  }
  swap.join();
  EXPECT_EQ(waited, std::chrono::milliseconds(1900));
  EXPECT_EQ(*attempts, 6);
  EXPECT_TRUE(err.Text().starts_with("atomic swap: rename dest to tmp_old: rename ")) << err.Text();
  EXPECT_TRUE(Is(err, EACCES));
  auto retries = logs->FindAll("restore: atomic swap rename retry");
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_EQ(retries[4].Text("attempt"), "5");
  EXPECT_EQ(ReadFile(dest).value_or(""), "old");
  EXPECT_FALSE(Exists(dest + std::string(kTmpNewSuffix)));
}

TEST(SwapTest, SeveralChildrenSwapAllOrNone) {
  testutil::TempDir dir("vn-multi");
  std::string save_dir = dir / "stage/save";
  ASSERT_FALSE(MkdirAll(save_dir, 0755));
  MakeSave(dir / "slot1.sav", false, "old-sav");  // slot1.png did not exist before
  MakeSave(save_dir + "/slot1.png", false, "new-png");
  MakeSave(save_dir + "/slot1.sav", false, "new-sav");
  Extracted extracted{save_dir, {"slot1.png", "slot1.sav"}, ""};

  // The second child fails to go in: the first one, already in place, is taken out again.
  SwapOptions failing;
  failing.rename = FailingRename{4, EIO};  // slot1.png takes two renames, slot1.sav's third fails
  failing.journal_path = dir / "restore-journal.json";
  Error err = SwapIntoPlace(dir / "slot1.sav", extracted, DestinationKind::kOwnSave, failing);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Exists(dir / "slot1.png"));
  EXPECT_EQ(ReadFile(dir / "slot1.sav").value_or(""), "old-sav");
  EXPECT_FALSE(Exists(failing.journal_path));

  // The rollback consumed the extracted copies; a new restore extracts them again.
  MakeSave(save_dir + "/slot1.png", false, "new-png");
  MakeSave(save_dir + "/slot1.sav", false, "new-sav");
  err = SwapIntoPlace(dir / "slot1.sav", extracted, DestinationKind::kOwnSave, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(dir / "slot1.png").value_or(""), "new-png");
  EXPECT_EQ(ReadFile(dir / "slot1.sav").value_or(""), "new-sav");
  EXPECT_FALSE(Exists(dir / ("slot1.sav" + std::string(kTmpOldSuffix))));
}

// Where an extraction may go: a home with two saves of a files layout that keeps a ".bak" beside
// each save file, a folder save, and an unrelated file; every byte of the home is compared before
// and after, so a restore can change nothing but its destination.
TEST(SwapTest, OnlyTheDestinationChanges) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files archive;  // the extracted "save/" folder
    std::string dest;
    DestinationKind kind;
    Files changed;  // what differs afterwards; empty when refused
    bool refused = false;
  } cases[] = {
      {"single file over its own path", {{"slot1.sav", "new"}}, "Saves/slot1.sav", DestinationKind::kOwnSave,
       {{"Saves/slot1.sav", "new"}}},
      {"single file over another save", {{"slot1.sav", "new"}}, "Saves/slot2.sav", DestinationKind::kOtherSave,
       {{"Saves/slot2.sav", "new"}}},
      {"single file to a new path", {{"slot1.sav", "new"}}, "out/restored", DestinationKind::kCustom,
       {{"out/restored", "new"}}},
      {"folder over its own path", {{"Farm/a.dat", "new"}}, "Farms/Farm", DestinationKind::kOwnSave,
       {{"Farms/Farm/a.dat", "new"}}},
      {"several children over their own save", {{"slot1.sav", "new"}, {"slot1.bak", "new-bak"}}, "Saves/slot1.sav",
       DestinationKind::kOwnSave, {{"Saves/slot1.sav", "new"}, {"Saves/slot1.bak", "new-bak"}}},
      {"several children to a new folder", {{"slot1.sav", "new"}, {"slot1.bak", "new-bak"}}, "out/restored",
       DestinationKind::kCustom, {{"out/restored/slot1.sav", "new"}, {"out/restored/slot1.bak", "new-bak"}}},
      {"several children over another save", {{"slot1.sav", "new"}, {"slot1.bak", "new-bak"}}, "Saves/slot2.sav",
       DestinationKind::kOtherSave, {}, true},
      {"several children over a save path of another name", {{"slot1.sav", "new"}, {"slot1.bak", "new-bak"}},
       "Saves/slot3.sav", DestinationKind::kOwnSave, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home("vn-dest");
    const Files before = {{"Saves/slot1.sav", "old1"}, {"Saves/slot1.bak", "old1-bak"}, {"Saves/slot2.sav", "old2"},
                          {"Saves/slot2.bak", "old2-bak"}, {"Farms/Farm/a.dat", "oldA"}, {"Farms/Farm/b.dat", ""},
                          {"out/slot1.sav", "unrelated"}};
    for (const auto& [rel, content] : before) {
      ASSERT_FALSE(MkdirAll(path::Dir(home / rel), 0755));
      ASSERT_FALSE(AtomicWriteFile(home / rel, content));
    }
    std::string dest = home / c.dest;
    std::string save_dir = path::Join(path::Dir(dest), "vn-restore-t/extract/save");
    std::vector<std::string> children;
    for (const auto& [rel, content] : c.archive) {
      ASSERT_FALSE(MkdirAll(path::Dir(save_dir + "/" + rel), 0755));
      ASSERT_FALSE(AtomicWriteFile(save_dir + "/" + rel, content));
      std::string child = rel.substr(0, rel.find('/'));
      if (children.empty() || children.back() != child) children.push_back(child);
    }
    std::sort(children.begin(), children.end());
    Extracted extracted{save_dir, children, children.size() == 1 ? save_dir + "/" + children[0] : ""};
    SwapOptions opts;
    opts.journal_path = home / "restore-journal.json";

    Error err = SwapIntoPlace(dest, extracted, c.kind, opts);
    ASSERT_FALSE(RemoveAll(path::Join(path::Dir(dest), "vn-restore-t")));
    Files after;
    for (const auto& [rel, content] : Tree(home.path())) {
      if (content != "/") after[rel] = content;
    }
    Files want = before;
    if (c.refused) {
      ASSERT_TRUE(Is(err, ErrUnfitDestination)) << err.Text();
      EXPECT_NE(err.Text().find("slot1.bak, slot1.sav"), std::string::npos) << err.Text();
    } else {
      ASSERT_FALSE(err) << err.Text();
      // What stood at the destination is replaced as a whole.
      std::erase_if(want, [&](const auto& kv) { return kv.first == c.dest || kv.first.starts_with(c.dest + "/"); });
      for (const auto& [rel, content] : c.changed) want[rel] = content;
    }
    EXPECT_EQ(after, want);
  }
}

TEST(SwapTest, AnOldCopyWithoutItsDestinationIsPutBackBeforeTheSwap) {
  testutil::TempDir dir("vn-leftover");
  std::string dest = dir / "save.dat";
  MakeSave(dest + std::string(kTmpOldSuffix), false, "only copy");
  MakeSave(dir / "new.dat", false, "new");
  // The first rename (putting the old copy back) fails: the swap stops and keeps the old copy.
  SwapOptions opts;
  opts.rename = FailingRename{1, EIO};
  Error err = AtomicSwap(dest, dir / "new.dat", opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(dest + std::string(kTmpOldSuffix)).value_or(""), "only copy");
}

// An entry that cannot be deleted (as a read-only folder makes it for a user), made with the
// immutable attribute since these tests may run as root; false where the file system refuses it.
bool MakeUndeletable(const std::string& file) {
  std::string cmd = "chattr +i '" + file + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}
void MakeAllDeletable(const std::string& dir) {
  std::string cmd = "chattr -R -i '" + dir + "' 2>/dev/null";
  (void)!std::system(cmd.c_str());
}

// A committed restore whose old copy could not be fully deleted leaves a partial tmp-old beside
// the restored save. A later restore of that save must neither take it for its own old copy nor
// put it back.
TEST(SwapTest, ALeftoverOldCopyThatCannotGoIsNeverPutBack) {
  testutil::TempDir dir("vn-leftover-stuck");
  std::string dest = dir / "FarmB", stuck = dest + std::string(kTmpOldSuffix);
  MakeSave(dest, true, "restored");
  MakeSave(stuck, true, "partial");
  if (!MakeUndeletable(stuck + "/sub/b.dat")) GTEST_SKIP() << "chattr +i is not available here";
  MakeSave(dir / "new", true, "newer");
  SwapOptions opts;
  opts.journal_path = dir / "restore-journal.json";
  Extracted extracted;
  extracted.result = dir / "new";
  Error err = SwapIntoPlace(dest, extracted, DestinationKind::kOwnSave, opts);
  MakeAllDeletable(dir.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("remove leftover " + stuck), std::string::npos) << err.Text();
  EXPECT_EQ(SaveContent(dest), "restored|restored-b");
  EXPECT_FALSE(Exists(dest + std::string(kTmpNewSuffix)));
}

// An old copy that cannot be deleted after a committed swap: the restore says so with the real
// cause, and from then on refuses only restores of that destination, until it can go.
TEST(SwapTest, AnOldCopyThatCannotGoBlocksOnlyItsOwnDestination) {
  testutil::TempDir dir("vn-stuck-old");
  std::string farm = dir / "Saves/FarmA", other = dir / "other.sav";
  const std::string journal = dir / "state/restore-journal.json";
  ASSERT_FALSE(MkdirAll(path::Dir(journal), 0700));
  MakeSave(farm, true, "old");
  if (!MakeUndeletable(farm + "/sub/b.dat")) GTEST_SKIP() << "chattr +i is not available here";
  MakeSave(dir / "new", true, "new");
  SwapOptions opts;
  opts.journal_path = journal;
  Error err = SwapIntoPlace(farm, {dir.path(), {"new"}, dir / "new"}, DestinationKind::kOwnSave, opts);
  EXPECT_TRUE(Is(err, ErrOldCopyKept)) << err.Text();
  EXPECT_TRUE(Is(err, EPERM)) << err.Text();
  EXPECT_NE(err.Text().find("remove " + farm + std::string(kTmpOldSuffix) + "/sub/b.dat: operation not permitted"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(SaveContent(farm), "new|new-b");

  // Another destination restores as usual.
  MakeSave(other, false, "other old");
  MakeSave(dir / "other.new", false, "other new");
  EXPECT_FALSE(AtomicSwap(other, dir / "other.new", opts));
  EXPECT_EQ(SaveContent(other), "other new");

  // The same destination, and a folder inside it, wait for the leftover.
  for (const std::string& dest : {farm, farm + "/sub"}) {
    SCOPED_TRACE(dest);
    MakeSave(dir / "newer", true, "newer");
    err = SwapIntoPlace(dest, {dir.path(), {"newer"}, dir / "newer"}, DestinationKind::kOwnSave, opts);
    EXPECT_NE(err.Text().find("finish the earlier restore of " + farm + ": "), std::string::npos) << err.Text();
    EXPECT_TRUE(Is(err, EPERM)) << err.Text();
    EXPECT_EQ(SaveContent(farm), "new|new-b");
    ASSERT_FALSE(RemoveAll(dir / "newer"));
  }

  // Once it can go, the next restore finishes it first.
  MakeAllDeletable(dir.path());
  MakeSave(dir / "newer", true, "newer");
  EXPECT_FALSE(SwapIntoPlace(farm, {dir.path(), {"newer"}, dir / "newer"}, DestinationKind::kOwnSave, opts));
  EXPECT_EQ(SaveContent(farm), "newer|newer-b");
  EXPECT_FALSE(Exists(farm + std::string(kTmpOldSuffix)));
  EXPECT_FALSE(Exists(journal));
}

// One journal serves every restore: a committed restore of FarmB whose old copy is still partly
// there is finished before a restore of another save writes the journal, so the next start does
// not take FarmB's leftover for an old copy to put back.
TEST(SwapTest, ANewRestoreFinishesTheCommittedOneTheJournalNames) {
  testutil::TempDir dir("vn-journal-reuse");
  std::string root = dir / "Saves", farm_b = root + "/FarmB", other = dir / "other.sav";
  std::string journal = dir / "state/restore-journal.json";
  ASSERT_FALSE(MkdirAll(path::Dir(journal), 0700));
  MakeSave(farm_b, true, "restored");
  MakeSave(farm_b + std::string(kTmpOldSuffix), true, "old");
  ASSERT_FALSE(RemoveAll(farm_b + std::string(kTmpOldSuffix) + "/a.dat"));
  ASSERT_FALSE(WriteJournal(journal, {.destinations = {farm_b}, .committed = true}));

  MakeSave(other, false, "other old");
  MakeSave(dir / "other.new", false, "other new");
  SwapOptions opts;
  opts.journal_path = journal;
  ASSERT_FALSE(AtomicSwap(other, dir / "other.new", opts));
  EXPECT_EQ(SaveContent(other), "other new");

  // The next start, which finds FarmB by its root.
  ASSERT_FALSE(RecoverAll(journal));
  EXPECT_EQ(Tree(root), (std::map<std::string, std::string>{{"FarmB", "/"},
                                                             {"FarmB/a.dat", "restored"},
                                                             {"FarmB/sub", "/"},
                                                             {"FarmB/sub/b.dat", "restored-b"}}));
}

// Recovery after the service died at each point of a swap, for a file save beside the root and a
// folder save nested inside a "dirs" root (found only through the journal).
TEST(RecoveryTest, EveryInterruptedStateComesBackWithNothingLost) {
  enum State { kAfterStep2, kAfterStep4, kAfterStep5, kAfterStep6, kOldOnly, kCommitted, kOldPartlyDeleted };
  struct Case {
    const char* name;
    State state;
    bool committed;    // the journal says the new copy is in place and on disk
    const char* want;  // content at the destination afterwards
  } cases[] = {
      {"after step 2", kAfterStep2, false, "old"},
      {"after step 4", kAfterStep4, false, "old"},
      {"after step 5", kAfterStep5, false, "old"},
      {"after step 6", kAfterStep6, false, "new"},
      {"tmp-old only, destination missing", kOldOnly, false, "old"},
      {"committed, old copy not yet deleted", kCommitted, true, "new"},
      {"committed, old copy partly deleted", kOldPartlyDeleted, true, "new"},
      {"committed, old copy deleted", kAfterStep6, true, "new"},
  };
  for (bool folder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (folder ? " (folder save)" : " (file save)"));
      testutil::TempDir dir("vn-recover");
      std::string root = dir / "games/Game/saves";
      std::string dest = folder ? root + "/Profile1" : root;
      std::string journal = dir / "state/restore-journal.json";
      ASSERT_FALSE(MkdirAll(path::Dir(journal), 0700));
      ASSERT_FALSE(MkdirAll(path::Dir(dest), 0755));
      std::string old_path = dest + std::string(kTmpOldSuffix), new_path = dest + std::string(kTmpNewSuffix);
      switch (c.state) {
        case kAfterStep2: MakeSave(dest, folder, "old"); MakeSave(new_path, folder, "new"); break;
        case kAfterStep4: MakeSave(old_path, folder, "old"); MakeSave(new_path, folder, "new"); break;
        case kAfterStep5: MakeSave(dest, folder, "new"); MakeSave(old_path, folder, "old"); break;
        case kAfterStep6: MakeSave(dest, folder, "new"); break;
        case kOldOnly: MakeSave(old_path, folder, "old"); break;
        case kCommitted: MakeSave(dest, folder, "new"); MakeSave(old_path, folder, "old"); break;
        case kOldPartlyDeleted:
          MakeSave(dest, folder, "new");
          if (folder) {
            MakeSave(old_path, folder, "old");
            ASSERT_FALSE(RemoveAll(old_path + "/a.dat"));
          } else {
            MakeSave(old_path, folder, "ol");  // the file's removal was cut short
          }
          break;
      }
      std::string staging = path::Join(path::Dir(dest), "vn-restore-Ab12Cd");
      ASSERT_FALSE(MkdirAll(staging + "/extract/save", 0700));
      ASSERT_FALSE(WriteJournal(journal, {.destinations = {dest}, .staging = staging, .committed = c.committed}));

      ASSERT_FALSE(RecoverAll(journal));
      std::string want = c.want;
      if (folder) want = want + "|" + want + "-b";
      EXPECT_EQ(SaveContent(dest), want);
      EXPECT_FALSE(Exists(old_path));
      EXPECT_FALSE(Exists(new_path));
      EXPECT_FALSE(Exists(staging));
      EXPECT_FALSE(Exists(journal));
    }
  }
}

// A restore killed during its download or extraction, of a folder save inside its root: the
// engine knows no save after a crash, and the journal alone leads recovery to the staging folder.
TEST(RecoveryTest, TheJournalLeadsToTheStagingFolderOfAKilledRestore) {
  testutil::TempDir dir("vn-staging");
  std::string root = dir / "Saves", dest = root + "/FarmA", journal = dir / "state/restore-journal.json";
  ASSERT_FALSE(MkdirAll(path::Dir(journal), 0700));
  MakeSave(dest, true, "old");
  std::string staging = root + "/vn-restore-Zz9Yy8";
  ASSERT_FALSE(MkdirAll(staging + "/extract/save/FarmA", 0700));
  ASSERT_FALSE(WriteJournal(journal, {.destinations = {dest}, .staging = staging}));

  ASSERT_FALSE(RecoverAll(journal));
  EXPECT_EQ(Tree(root), (std::map<std::string, std::string>{
                            {"FarmA", "/"}, {"FarmA/a.dat", "old"}, {"FarmA/sub", "/"}, {"FarmA/sub/b.dat", "old-b"}}));
  EXPECT_FALSE(Exists(journal));
}

// Pieces that no journal names are not a restore's: a folder the user named like one, or a file
// a game wrote, stays as it is, and so does the save beside it.
TEST(RecoveryTest, TouchesNothingTheJournalDoesNotName) {
  testutil::TempDir dir("vn-scan");
  std::string dest = dir / "root/Profile1", journal = dir / "state/restore-journal.json";
  ASSERT_FALSE(MkdirAll(path::Dir(journal), 0700));
  MakeSave(dest, true, "live");
  MakeSave(dest + std::string(kTmpOldSuffix), false, "restored elsewhere");
  MakeSave(dir / "root/Other" + std::string(kTmpNewSuffix), false, "a user's file");
  ASSERT_FALSE(MkdirAll(dir / "root/vn-restore-mine", 0755));
  const auto before = Tree(dir / "root");
  for (bool with_journal : {false, true}) {
    SCOPED_TRACE(with_journal ? "a journal naming another save" : "no journal");
    if (with_journal) {
      ASSERT_FALSE(WriteJournal(journal, {.destinations = {dir / "elsewhere/Save"}, .staging = dir / "elsewhere/vn-restore-x"}));
    }
    ASSERT_FALSE(RecoverAll(journal));
    EXPECT_EQ(Tree(dir / "root"), before);
    EXPECT_FALSE(Exists(journal));
  }
}

TEST(RecoveryTest, LeavesWorkOfARunningRestoreAlone) {
  testutil::TempDir dir("vn-active");
  std::string journal = dir / "restore-journal.json";
  RestoreJournal running(journal);
  ASSERT_FALSE(running.Begin({.destinations = {dir / "Profile1"}}));
  auto staging = StagingDir::Create(dir.path(), [&](const std::string& p) {
    Journal r = running.record();
    r.staging = p;
    return running.Record(r);
  });
  ASSERT_TRUE(staging);
  ASSERT_FALSE(RecoverAll(journal));
  EXPECT_TRUE(Exists(staging->path()));
  auto records = ReadJournal(journal);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].staging, staging->path());
}

// A journal that cannot be read may be all that tells where an interrupted restore's pieces lie:
// recovery leaves every piece and the journal as they are, and restores wait until it reads.
TEST(RecoveryTest, AnUnreadableJournalLeavesEverythingAsItIs) {
  testutil::TempDir dir("vn-unreadable");
  std::string dest = dir / "root/Profile1", journal = dir / "state/restore-journal.json";
  MakeSave(dest, true, "new");
  MakeSave(dest + std::string(kTmpOldSuffix), true, "old");
  for (const std::string& broken : {std::string("{\"restores\":[{\"destinations\":[\""), std::string("<dir>")}) {
    SCOPED_TRACE(broken);
    ASSERT_FALSE(RemoveAll(journal));
    if (broken == "<dir>") {
      ASSERT_FALSE(MkdirAll(journal, 0700));  // a read fails: EISDIR
    } else {
      ASSERT_FALSE(MkdirAll(path::Dir(journal), 0700));
      ASSERT_FALSE(AtomicWriteFile(journal, broken));
    }
    const auto before = Tree(dir.path());
    Error err = RecoverAll(journal);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("read restore journal " + journal + ": ")) << err.Text();
    EXPECT_EQ(Tree(dir.path()), before);

    MakeSave(dir / "other.new", false, "other new");
    SwapOptions opts;
    opts.journal_path = journal;
    err = AtomicSwap(dir / "other.sav", dir / "other.new", opts);
    EXPECT_TRUE(err.Text().starts_with("read restore journal " + journal + ": ")) << err.Text();
    EXPECT_FALSE(Exists(dir / "other.sav"));
    EXPECT_EQ(Tree(dir / "root"), (std::map<std::string, std::string>{
                                      {"Profile1", "/"}, {"Profile1/a.dat", "new"}, {"Profile1/sub", "/"},
                                      {"Profile1/sub/b.dat", "new-b"}, {"Profile1" + std::string(kTmpOldSuffix), "/"},
                                      {"Profile1" + std::string(kTmpOldSuffix) + "/a.dat", "old"},
                                      {"Profile1" + std::string(kTmpOldSuffix) + "/sub", "/"},
                                      {"Profile1" + std::string(kTmpOldSuffix) + "/sub/b.dat", "old-b"}}));
    ASSERT_FALSE(RemoveAll(dir / "other.new"));
  }
}

// The child side of the crash test: swaps a folder save and waits to be killed after the given
// number of renames.
TEST(SwapCrashChild, SwapUntilKilled) {
  const char* spec = std::getenv("VN_SWAP_CRASH_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  std::string s = spec;
  size_t colon = s.find(':');
  std::string dir = s.substr(0, colon);
  int stop_after = std::stoi(s.substr(colon + 1));
  const bool two_files = s.ends_with(":two-files");
  SwapOptions opts;
  opts.journal_path = dir + "/state/restore-journal.json";
  auto calls = std::make_shared<int>(0);
  opts.rename = [calls, stop_after](const std::string& from, const std::string& to) -> Error {
    Error err = OsRename(from, to);
    if (++*calls == stop_after) {
      if (::write(3, "k", 1) != 1) _exit(3);
      for (;;) ::pause();
    }
    return err;
  };
  // The parent kills this process inside the swap, before it returns.
  if (two_files) {
    std::string save_dir = dir + "/root/vn-restore-x/extract/save";
    IgnoreError(SwapIntoPlace(dir + "/root/slot1.sav", {save_dir, {"slot1.meta", "slot1.sav"}, ""},
                              DestinationKind::kOwnSave, opts));
  } else {
    std::string fresh = dir + "/root/vn-restore-x/extract/save/Profile1";
    IgnoreError(
        SwapIntoPlace(dir + "/root/Profile1", {path::Dir(fresh), {"Profile1"}, fresh}, DestinationKind::kOwnSave, opts));
  }
  _exit(4);  // never reached: the parent kills us first
}

// A folder save, and a save of two files whose "slot1.meta" did not exist before the restore:
// killed after each of its renames, the next start leaves exactly the old save.
TEST(RecoveryTest, AServiceKilledInsideTheSwapLosesNothing) {
  struct Case {
    bool two_files;
    int stop_after;
  };
  std::vector<Case> cases;
  for (int n : {1, 2, 3}) cases.push_back({false, n});
  for (int n : {1, 2, 3, 4, 5}) cases.push_back({true, n});
  for (const auto& [two_files, stop_after] : cases) {
    SCOPED_TRACE((two_files ? "two files, rename " : "folder, rename ") + std::to_string(stop_after));
    testutil::TempDir dir("vn-kill");
    std::string dest = dir / "root/Profile1", fresh = dir / "root/vn-restore-x/extract/save/Profile1";
    ASSERT_FALSE(MkdirAll(dir / "state", 0700));
    ASSERT_FALSE(MkdirAll(path::Dir(fresh), 0755));
    std::map<std::string, std::string> want;
    if (two_files) {
      MakeSave(dir / "root/slot1.sav", false, "old");
      MakeSave(path::Dir(fresh) + "/slot1.sav", false, "new");
      MakeSave(path::Dir(fresh) + "/slot1.meta", false, "new meta");
      want = {{"slot1.sav", "old"}};
    } else {
      MakeSave(dest, true, "old");
      MakeSave(fresh, true, "new");
      want = {{"Profile1", "/"}, {"Profile1/a.dat", "old"}, {"Profile1/sub", "/"}, {"Profile1/sub/b.dat", "old-b"}};
    }

    // The child reports reaching the seam on descriptor 3; its own output goes nowhere.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string env_var = "VN_SWAP_CRASH_CHILD=" + dir.path() + ":" + std::to_string(stop_after) +
                          (two_files ? ":two-files" : "");
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(env_var.data());
    env.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SwapCrashChild.SwapUntilKilled";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    pollfd pfd{out[0], POLLIN, 0};
    char c = 0;
    bool reached = ::poll(&pfd, 1, 120'000) == 1 && ::read(out[0], &c, 1) == 1 && c == 'k';
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The journal alone leads recovery to the pieces. (The staging folder here is the test's,
    // not named in the swap's journal, so it stays.)
    ASSERT_FALSE(RecoverAll(dir / "state/restore-journal.json"));
    auto after = Tree(dir / "root");
    std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("vn-restore-x"); });
    EXPECT_EQ(after, want);
    EXPECT_FALSE(Exists(dir / "state/restore-journal.json"));
  }
}

}  // namespace
}  // namespace vn::restore
