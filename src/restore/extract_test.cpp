#include "restore/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/paths.h"
#include "base/testutil.h"
#include "restore/restore.h"
#include "restore/swap.h"
#include "restore/testarchive.h"

namespace vn::restore {
namespace {

namespace fs = std::filesystem;
using namespace testarchive;

const std::string kID(64, 'a');

// Every path below `dir` with its content ("/" for folders), to compare a tree before and after.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path().string()).value_or("?");
  }
  return out;
}

std::string Archive(std::vector<Entry> save_entries, std::string_view id = kID) {
  std::vector<Entry> all = {File("manifest.json", Manifest(id))};
  for (auto& e : save_entries) all.push_back(std::move(e));
  return Lz4(Tar(all));
}

// What the restore worker does with a downloaded archive, minus the network: stage it beside the
// destination, validate and extract it, swap it in.
Error Restore(const std::string& archive, const std::string& destination, std::string_view expected_id,
              const ExtractLimits& limits = {}) {
  auto staging = StagingDir::Create(path::Dir(destination));
  if (!staging) return staging.error();
  auto file = ArchiveFile::Create(staging->path(), DownloadCap(0));
  if (!file) return file.error();
  if (Error err = file->Write(archive)) return err;
  if (Error err = file->Close()) return err;
  auto extracted = ValidateAndExtract(Background(), file->path(), staging->path(), expected_id, limits);
  if (!extracted) return extracted.error();
  return SwapIntoPlace(destination, *extracted, DestinationKind::kOwnSave, {});
}

class ExtractTest : public ::testing::Test {
 protected:
  // Extracts `archive` into a fresh staging folder.
  Result<Extracted> Extract(const std::string& archive, std::string_view expected_id = "",
                            const ExtractLimits& limits = {}) {
    std::string staging = tmp_ / ("staging" + std::to_string(++n_));
    EXPECT_FALSE(MkdirAll(staging, 0700));
    std::string p = staging + "/archive.tar.lz4";
    EXPECT_FALSE(AtomicWriteFile(p, archive));
    return ValidateAndExtract(Background(), p, staging, expected_id, limits);
  }

  testutil::TempDir tmp_{"vn-extract"};
  int n_ = 0;
};

TEST_F(ExtractTest, HostileArchivesAreRefusedAndTheDestinationStaysAsItWas) {
  std::string big(2 << 20, '\0');
  std::string good = Archive({Dir("save/"), Dir("save/Profile1/"), File("save/Profile1/a.dat", std::string(4000, 'x'))});
  std::string flipped_middle = good;
  flipped_middle[flipped_middle.size() / 2] ^= 0x20;
  // Record padding after the tar end puts the frame's end in a later block than the tar's.
  std::string flipped_checksum =
      Lz4(Tar({File("manifest.json", Manifest(kID)), File("save/Profile1", "x")}) + std::string(5 << 20, '\0'));
  flipped_checksum[flipped_checksum.size() - 2] ^= 0x01;
  Entry symlink{"save/Profile1", '2', "", Entry::LongName::kAuto, "/etc"};
  Entry nul_name = File("save/Profile1", "x");
  nul_name.pax = {{"path", std::string("save/Profile1\0/../../x", 23)}};
  ExtractLimits small;
  small.max_extracted_bytes = 1 << 20;
  small.max_entries = 3;
  ExtractLimits folding;  // a file system that takes "A.txt" and "a.txt" for one file
  folding.folds_case = [](const std::string&) -> Result<bool> { return true; };
  std::string manifest_last = Lz4(Tar({Dir("save/"), File("save/Profile1", "x"), File("manifest.json", Manifest(kID))}));

  struct Case {
    const char* name;
    std::string archive;
    std::string want;  // part of the error text
    ExtractLimits limits = {};
    std::string expected_id = kID;
  } cases[] = {
      {"symlink", Archive({Dir("save/"), symlink}), "entry \"save/Profile1\" has disallowed type 50"},
      {"dot-dot inside save", Archive({Dir("save/"), File("save/../x", "x")}), "path traversal in archive: \"save/../x\""},
      {"dot-dot at the root", Archive({File("../x", "x")}), "path traversal in archive: \"../x\""},
      {"absolute", Archive({File("/etc/x", "x")}), "absolute path in archive: \"/etc/x\""},
      {"other root", Archive({File("other/x", "x")}), "unexpected root entry \"other/x\""},
      {"case collision", Archive({Dir("save/"), File("save/A.txt", "1"), File("save/a.txt", "2")}),
       "case collision between \"save/A.txt\" and \"save/a.txt\"", folding},
      {"case collision of folders", Archive({Dir("save/"), Dir("save/A/"), Dir("save/a/")}),
       "case collision between \"save/A/\" and \"save/a/\"", folding},
      {"case collision beyond ASCII",
       Archive({Dir("save/"), File("save/CAF\xc3\x89.sav", "1"), File("save/caf\xc3\xa9.sav", "2")}),
       "case collision between", folding},
      {"manifest after the content", manifest_last,
       "manifest.json not found in archive before \"save/\"; it must be the first entry"},
      {"no manifest", Lz4(Tar({Dir("save/"), File("save/Profile1", "x")})), "manifest.json not found in archive"},
      {"empty save", Archive({Dir("save/")}), "save/ directory is empty"},
      {"wrong snapshot id", Archive({Dir("save/"), File("save/Profile1", "x")}, std::string(64, 'b')),
       "restore: snapshot_id mismatch in archive manifest: got \"bbbb"},
      {"flipped byte", flipped_middle, "read tar entry"},
      {"flipped checksum", flipped_checksum, "read tar entry"},
      {"bomb", Archive({Dir("save/"), File("save/Profile1", big)}), "extracted content exceeds 1048576 bytes", small},
      {"bomb after the tar end", Lz4(Tar({File("manifest.json", Manifest(kID)), File("save/Profile1", "x")}) + big),
       "read tar entry", small},
      {"too many entries", Archive({Dir("save/"), Dir("save/a/"), Dir("save/b/")}), "more than 3 entries", small},
      {"name with NUL", Archive({Dir("save/"), nul_name}), "name contains a NUL byte"},
      {"long name over the cap", Archive({Dir("save/"), File("save/" + std::string(5000, 'n'), "x")}), "read tar entry"},
      {"data after the frame", good + "junk", "data after the end of the lz4 frame"},
      {"restore piece name", Archive({Dir("save/"), File("save/Profile1.__vn_tmp_old__", "x")}),
       "restore leftover name in archive"},
      {"global header", Archive({Entry{"pax_global_header", 'g', PaxRecord("comment", "x")}}), "disallowed type 103"},
      {"truncated", good.substr(0, good.size() - 9), "read tar entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("vn-hostile");
    std::string dest = dir / "Profile1";
    ASSERT_FALSE(MkdirAll(dest, 0755));
    ASSERT_FALSE(AtomicWriteFile(dest + "/a.dat", "old"));
    auto before = Tree(dir.path());

    Error err = Restore(c.archive, dest, c.expected_id, c.limits);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(Is(err, ErrInvalidArchive) || Is(err, ErrSnapshotMismatch)) << err.Text();
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

// The manifest's "total_bytes" bounds what is written, and the file system must have room for it
// before anything is; either refusal leaves the old save as it was.
TEST_F(ExtractTest, TheManifestBoundsWhatIsExtracted) {
  auto with_total = [](int64_t total) {
    return Lz4(Tar({File("manifest.json", Manifest(kID, total)), Dir("save/"), Dir("save/Profile1/"),
                    File("save/Profile1/a.dat", "abcd"), File("save/Profile1/b.dat", "ef")}));
  };
  auto free_bytes = [](int64_t n) {
    return [n](const std::string&) -> Result<int64_t> { return n; };
  };
  ExtractLimits tight;
  tight.free_bytes = free_bytes(5);
  ExtractLimits roomy;
  roomy.free_bytes = free_bytes(6);
  struct Case {
    const char* name;
    std::string archive;
    ExtractLimits limits;
    std::string want;  // part of the error text; empty for success
    Error want_is;
  } cases[] = {
      {"content beyond total_bytes", with_total(5), roomy, "extracted content exceeds the manifest's total_bytes 5",
       ErrInvalidArchive},
      {"no room for total_bytes", with_total(6), tight, "the snapshot needs 6 more bytes on the file system of ",
       ErrNoSpace},
      {"exactly total_bytes with exactly that much room", with_total(6), roomy, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("vn-limits");
    std::string dest = dir / "Profile1";
    ASSERT_FALSE(MkdirAll(dest, 0755));
    ASSERT_FALSE(AtomicWriteFile(dest + "/a.dat", "old"));
    auto before = Tree(dir.path());
    Error err = Restore(c.archive, dest, kID, c.limits);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Tree(dest), (std::map<std::string, std::string>{{"a.dat", "abcd"}, {"b.dat", "ef"}}));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(Is(err, c.want_is)) << err.Text();
    if (Is(err, ErrNoSpace)) {
      // The folder named is the destination's, which stays, not the staging folder, which goes.
      EXPECT_NE(err.Text().find(c.want + dir.path() + ", only 5 are free"), std::string::npos) << err.Text();
    }
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

TEST_F(ExtractTest, AFlippedByteNeverYieldsADifferentSave) {
  // The frame's header and content checksums catch every change of content. (Some bits change
  // nothing: a match offset that points at other zero bytes decodes the same stream.)
  std::string good = Archive({Dir("save/"), File("save/profile.sav", "level=3 gold=120 name=hero")});
  ASSERT_TRUE(Extract(good, kID));
  for (size_t i = 0; i < good.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      auto out = Extract(bad, kID);
      if (out) {
        EXPECT_EQ(Tree(out->save_dir), (std::map<std::string, std::string>{{"profile.sav", "level=3 gold=120 name=hero"}}))
            << "byte " << i << " mask " << int(mask);
      }
    }
  }
}

// A folder save may hold names that differ only in case where its file system keeps them apart;
// the probe of this file system (case-sensitive) lets both through.
TEST_F(ExtractTest, NamesDifferingOnlyInCaseComeBackWhereTheFileSystemKeepsThemApart) {
  auto out = Extract(Archive({Dir("save/"), Dir("save/Docs/"), File("save/Docs/Notes.txt", "N"),
                              File("save/Docs/notes.txt", "n")}),
                     kID);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(Tree(out->result), (std::map<std::string, std::string>{{"Notes.txt", "N"}, {"notes.txt", "n"}}));
}

TEST_F(ExtractTest, AHardLinkBecomesAnEmptyFileAndNeverALink) {
  Entry link{"save/Profile1/passwd", '1', "", Entry::LongName::kAuto, "/etc/passwd"};
  auto out = Extract(Archive({Dir("save/"), Dir("save/Profile1/"), link}));
  ASSERT_TRUE(out) << out.error().Text();
  struct stat st;
  ASSERT_EQ(::lstat((out->result + "/passwd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(ExtractTest, FolderSaveWithEveryNameForm) {
  std::string long_dir = "save/Profile1/" + std::string(120, 'd') + "/";
  Entry gnu = File(long_dir + std::string(110, 'g'), "gnu");
  gnu.long_name = Entry::LongName::kGnu;
  Entry prefixed = File("p.dat", "prefixed");
  prefixed.prefix = "save/Profile1";
  // Sizes of 8 GiB and more travel in a PAX record; the header's own field then says nothing.
  Entry pax_size = File("save/Profile1/big.dat", "sized by pax");
  pax_size.pax = {{"size", "12"}};
  pax_size.header_size = 0;
  Entry old_type = File("save/Profile1/v7.dat", "v7");
  old_type.type = '\0';
  std::string archive = Archive({
      Dir("save/"), Dir("save/Profile1/"), File("save/Profile1/caf\xc3\xa9.dat", "accent"), Dir(long_dir),
      File(long_dir + "pax.dat", "pax"), gnu, prefixed, pax_size, old_type,
      File("manifest.json", Manifest(kID)),  // a second manifest anywhere is fine
  });
  auto out = Extract(archive, kID);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->children, std::vector<std::string>{"Profile1"});
  EXPECT_EQ(out->result, out->save_dir + "/Profile1");
  std::string long_rel = std::string(120, 'd');
  EXPECT_EQ(Tree(out->result), (std::map<std::string, std::string>{
                                   {"big.dat", "sized by pax"},
                                   {"caf\xc3\xa9.dat", "accent"},
                                   {long_rel, "/"},
                                   {long_rel + "/pax.dat", "pax"},
                                   {long_rel + "/" + std::string(110, 'g'), "gnu"},
                                   {"p.dat", "prefixed"},
                                   {"v7.dat", "v7"},
                               }));
  // The archive's modes (0666/0777) and times (2000) are not applied.
  struct stat st;
  ASSERT_EQ(::stat((out->result + "/p.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~static_cast<unsigned>(umask(022)));
  EXPECT_GT(st.st_mtime, 1600000000);
}

TEST_F(ExtractTest, FileSaveAndSeveralChildren) {
  auto file = Extract(Archive({Dir("save/"), File("save/profile.sav", "data")}));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->result, file->save_dir + "/profile.sav");
  EXPECT_EQ(ReadFile(file->result).value_or(""), "data");

  auto several = Extract(Archive({Dir("save/"), File("save/slot1.sav", "1"), File("save/slot1.png", "p")}));
  ASSERT_TRUE(several) << several.error().Text();
  EXPECT_EQ(several->children, (std::vector<std::string>{"slot1.png", "slot1.sav"}));
  EXPECT_EQ(several->result, "");
}

TEST_F(ExtractTest, ReadsWhatTarAndLz4Write) {
  // The standard tools' output (GNU long names, PAX headers, record padding) reads the same.
  testutil::TempDir src("vn-tarsrc");
  std::string deep = src / ("save/Profile1/" + std::string(150, 'x'));
  ASSERT_FALSE(MkdirAll(deep, 0755));
  ASSERT_FALSE(AtomicWriteFile(deep + "/f.dat", "deep"));
  ASSERT_FALSE(AtomicWriteFile(src / "manifest.json", Manifest(kID)));
  std::string out_path = tmp_ / "tool.tar.lz4";
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    std::string cmd = "tar --format=" + std::string(format) + " -C " + src.path() +
                      " -cf - manifest.json save | lz4 -q -z -f - " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto archive = ReadFile(out_path);
    ASSERT_TRUE(archive);
    auto out = Extract(*archive, kID);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(ReadFile(out->result + "/" + std::string(150, 'x') + "/f.dat").value_or(""), "deep");
  }
}

TEST_F(ExtractTest, DownloadCapAndArchiveCap) {
  EXPECT_EQ(DownloadCap(0), kMaxArchiveBytes);
  EXPECT_EQ(DownloadCap(1234), 1234);
  EXPECT_EQ(DownloadCap(kMaxArchiveBytes + 1), kMaxArchiveBytes);

  testutil::TempDir dir("vn-download");
  auto file = ArchiveFile::Create(dir.path(), 10);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Write("0123456789"));
  Error err = file->Write("x");
  EXPECT_TRUE(Is(err, ErrInvalidArchive)) << err.Text();
  EXPECT_FALSE(Exists(file->path()));

  ExtractLimits limits;
  limits.max_archive_bytes = 64;
  auto out = Extract(Archive({Dir("save/"), File("save/a", "x")}), "", limits);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("archive larger than 64 bytes"), std::string::npos);
}

TEST_F(ExtractTest, StopsWhenTheContextIsDone) {
  std::string staging = tmp_ / "cancel";
  ASSERT_FALSE(MkdirAll(staging, 0700));
  ASSERT_FALSE(AtomicWriteFile(staging + "/a.tar.lz4", Archive({Dir("save/"), File("save/a", "x")})));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto out = ValidateAndExtract(ctx, staging + "/a.tar.lz4", staging, "");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
}

}  // namespace
}  // namespace vn::restore
