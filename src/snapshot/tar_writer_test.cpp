/*
 * Tests of TarWriter that write into a StringSink and read fields back from the blocks produced.
 * One plain stream is checked byte by byte. A parameterised suite checks when a PAX header appears
 * and what the entry's ustar header then holds. A last test checks the size field of a huge entry
 * and how Write counts bytes.
 */
#include "snapshot/tar_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::snapshot {
namespace {

class StringSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

std::string Field(const std::string& block, size_t off, size_t len) {
  std::string f = block.substr(off, len);
  // A field ends at its first NUL, or else runs its full length.
  return f.substr(0, f.find('\0'));
}

// The checksum field holds the sum of the header's bytes with the field itself counted as spaces.
void ExpectValidChecksum(const std::string& block) {
  unsigned sum = 0;
  // Bytes 148 to 155, the checksum field, count as spaces; the stored value is six octal digits,
  // with NUL and a space at 154 and 155.
  for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  EXPECT_EQ(std::stoul(Field(block, 148, 7), nullptr, 8), sum);
  EXPECT_EQ(block.substr(154, 2), std::string("\0 ", 2));
}

TEST(TarWriterTest, PlainHeaderCarriesOnlyNameSizeModeAndType) {
  StringSink sink;
  TarWriter tar(sink);
  ASSERT_FALSE(tar.WriteHeader("save/a.dat", 5, 0644, '0'));
  ASSERT_FALSE(tar.Write("hello"));
  ASSERT_FALSE(tar.WriteHeader("save/d/", 0, 0755, '5'));
  ASSERT_FALSE(tar.Close());
  ASSERT_EQ(sink.out.size(), 512u * 5);  // header, one content block, header, two end blocks

  const std::string h = sink.out.substr(0, 512);
  EXPECT_EQ(Field(h, 0, 100), "save/a.dat");
  EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(h.substr(108, 8), std::string("0000000\0", 8));  // uid
  EXPECT_EQ(h.substr(116, 8), std::string("0000000\0", 8));  // gid
  EXPECT_EQ(h.substr(124, 12), std::string("00000000005\0", 12));
  EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));  // mtime 1970-01-01
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(h.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(Field(h, 265, 32), "");  // no user name
  EXPECT_EQ(Field(h, 297, 32), "");  // no group name
  EXPECT_EQ(Field(h, 345, 155), "");
  ExpectValidChecksum(h);
  EXPECT_EQ(sink.out.substr(512, 512), "hello" + std::string(507, '\0'));

  const std::string d = sink.out.substr(1024, 512);
  EXPECT_EQ(Field(d, 0, 100), "save/d/");
  EXPECT_EQ(d.substr(100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(d[156], '5');
  ExpectValidChecksum(d);
  // The directory entry has size 0, so no content block follows it, and the last 1024 bytes are
  // the end blocks.
  EXPECT_EQ(sink.out.substr(1536), std::string(1024, '\0'));
}

struct PaxCase {
  const char* name;
  std::string entry;
  int64_t size;
  std::string header_name;    // the ustar name field of the entry's own header
  std::string header_prefix;  // its prefix field
  std::string pax_name;       // the 'x' header's name, empty when there is none
  std::string records;        // the PAX records
};

void PrintTo(const PaxCase& c, std::ostream* os) { *os << c.name; }

class PaxTest : public ::testing::TestWithParam<PaxCase> {};

TEST_P(PaxTest, ExtendedHeaders) {
  const PaxCase& c = GetParam();
  StringSink sink;
  TarWriter tar(sink);
  ASSERT_FALSE(tar.WriteHeader(c.entry, c.size, 0644, '0'));
  std::string h = sink.out.substr(0, 512);
  if (c.pax_name.empty()) {
    // Without a PAX header, WriteHeader writes only the entry's own header.
    ASSERT_EQ(sink.out.size(), 512u);
  } else {
    EXPECT_EQ(h[156], 'x');
    EXPECT_EQ(Field(h, 0, 100), c.pax_name);
    EXPECT_EQ(h.substr(100, 8), std::string("0000000\0", 8));
    // The 'x' header's size field is the unpadded length of the records.
    EXPECT_EQ(std::stoll(Field(h, 124, 12), nullptr, 8), static_cast<int64_t>(c.records.size()));
    ExpectValidChecksum(h);
    size_t padded = (c.records.size() + 511) / 512 * 512;
    EXPECT_EQ(sink.out.substr(512, padded), c.records + std::string(padded - c.records.size(), '\0'));
    ASSERT_EQ(sink.out.size(), 512 + padded + 512);
    h = sink.out.substr(512 + padded);
  }
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(Field(h, 0, 100), c.header_name);
  EXPECT_EQ(Field(h, 345, 155), c.header_prefix);
  ExpectValidChecksum(h);
}

const std::string kLongBase(115, 'n');                          // "save/" + 115 = 120 characters
// SplitUstar cuts this at the slash after the d's, giving 65 bytes of prefix and 54 of name.
const std::string kSplit = "save/" + std::string(60, 'd') + "/" + std::string(54, 'f');  // 120 characters
// 4 + 120 + 3 is 127 characters; adding the three-digit length itself gives 130.
const std::string kRec120 = "130 path=save/" + kLongBase + "\n";

// long_single_element has its only slash at index 4, which leaves a 115-byte name, so it goes to
// PAX; its 'x' header name, "save/PaxHeaders.0/" plus 115 'n', is 133 bytes, cut to 100, which
// keeps 82 of them. eight_gib is 2^33, one past the largest 11-digit octal value; its record is 4
// + 10 + 3 = 17, plus two digits, 19.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaxTest,
    ::testing::Values(
        PaxCase{"long_single_element", "save/" + kLongBase, 1, ("save/" + kLongBase).substr(0, 100), "",
                "save/PaxHeaders.0/" + kLongBase.substr(0, 82), kRec120},
        PaxCase{"long_but_splittable", kSplit, 1, std::string(54, 'f'), "save/" + std::string(60, 'd'), "", ""},
        PaxCase{"non_ascii", "save/caf\xc3\xa9.sav", 1, "save/caf.sav", "", "save/PaxHeaders.0/caf.sav",
                "23 path=save/caf\xc3\xa9.sav\n"},
        PaxCase{"eight_gib", "save/big", int64_t{8} << 30, "save/big", "", "save/PaxHeaders.0/big",
                "19 size=8589934592\n"},
        PaxCase{"just_under_eight_gib", "save/big", (int64_t{8} << 30) - 1, "save/big", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TarWriterTest, SizeFieldOfHugeEntryIsZeroAndContentIsCounted) {
  StringSink sink;
  TarWriter tar(sink);
  ASSERT_FALSE(tar.WriteHeader("save/big", int64_t{8} << 30, 0644, '0'));
  // The 'x' header and its padded records fill the first two blocks, so the entry's own header
  // starts at 1024, and its size field is zero.
  EXPECT_EQ(sink.out.substr(1024 + 124, 12), std::string("00000000000\0", 12));

  StringSink small;
  TarWriter t2(small);
  ASSERT_FALSE(t2.WriteHeader("a", 3, 0644, '0'));
  // The refused write counts nothing, so after "ab" one byte of the 3 is still owed, and the next
  // header is refused.
  EXPECT_EQ(t2.Write("abcd").Text(), "tar: write too long");
  ASSERT_FALSE(t2.Write("ab"));
  EXPECT_EQ(t2.WriteHeader("b", 0, 0644, '0').Text(), "tar: missed writing 1 bytes");
}

}  // namespace
}  // namespace vn::snapshot
