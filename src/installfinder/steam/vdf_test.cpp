/*
 * Tests of the VDF reader, each feeding text through an in-memory stream: error texts for
 * malformed input, the shape of parsed blocks, the line-length and nesting bounds, and the
 * library-folder and app-manifest readers. ParseError reduces a result to its error text, and to
 * "" on success, so table cases compare plain strings.
 */
#include "installfinder/steam/vdf.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/format.h"

namespace vn::steam {
namespace {

Result<VDFBlock> Parse(const std::string& text) {
  std::istringstream in(text);
  return parseVDF(in);
}

std::string ParseError(const std::string& text) {
  auto r = Parse(text);
  return r ? "" : r.error().Text();
}

TEST(VDFTest, Errors) {
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"unclosed string reports its own line", "\"a\" \"b\"\n\"key\" \"val\nue\"\n",
       "vdf: unclosed quoted string at line 2"},
      {"block open at end of input", "\"a\"\n{\n\"b\" \"c\"\n", "vdf: expected '}' after block at line 0"},
      {"key as the last token", "\"a\" \"b\"\n\"lonely\"\n", "vdf: unexpected token after key \"lonely\" at line 0"},
      {"key before a close brace", "\"x\" { \"k\" }\n", "vdf: unexpected token after key \"k\" at line 1"},
      {"open brace where a key is due", "\"a\" \"b\"\n{\n", "vdf: unexpected token type at line 2"},
      {"quote inside a comment", "// it's \"here\n", "vdf: unclosed quoted string at line 1"},
      {"key quoted with escapes", "\"k\\\"ey\"", "vdf: unexpected token after key \"k\\\"ey\" at line 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.input), c.want) << c.name;
}

TEST(VDFTest, Structure) {
  EXPECT_TRUE(Parse("")->members.empty());

  auto flat = Parse("\"key\" \"value\"");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->members.at("key").text, "value");

  // Escapes: \" keeps the quote, \\ gives one backslash, \n is the letter n.
  auto esc = Parse(R"("k" "a\"b\\c\nd")");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->members.at("k").text, "a\"b\\cnd");

  // Unquoted words, brackets and comments are ignored; a quoted word in a comment is a token.
  auto noise = Parse("[$WIN] bare words // \"c1\" \"c2\"\r\n\"k\" {\r\n  \"a\" \"1\" // note\r\n}\r\n");
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->members.at("c1").text, "c2");
  ASSERT_TRUE(noise->members.at("k").block);
  EXPECT_EQ(noise->members.at("k").block->members.at("a").text, "1");

  // The last duplicate wins, whatever kind either value has.
  auto dup = Parse("\"k\" \"1\" \"k\" { \"x\" \"y\" } \"j\" { } \"j\" \"2\"");
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->members.at("k").block);
  EXPECT_EQ(dup->members.at("j").text, "2");
  // insert_or_assign replaces the whole value, so the empty block "j" first had is gone with it.
  EXPECT_FALSE(dup->members.at("j").block);

  // A stray close brace ends the top level; what follows is ignored.
  auto stray = Parse("\"a\" \"b\" } \"c\" {");
  ASSERT_TRUE(stray);
  // parseBlock returns at the stray "}", and parseVDF does not look at the tokens after it.
  EXPECT_EQ(stray->members.size(), 1u);
}

TEST(VDFTest, LineLengthLimit) {
  // Five bytes for the key, space and opening quote, kMaxVDFLineBytes - 7 x's, then a quote and
  // "\n" make exactly kMaxVDFLineBytes. At the newline the line holds one byte less, so the check
  // size + 1 > limit does not fire.
  std::string ok = "\"k\" \"" + std::string(kMaxVDFLineBytes - 7, 'x') + "\"\n";
  ASSERT_EQ(ok.size(), kMaxVDFLineBytes);
  EXPECT_TRUE(Parse(ok + "\"j\" \"v\"\n")) << "a line of exactly 65,536 bytes with its line end";

  std::string too_long = "\"a\" \"b\"\n\"k\" \"" + std::string(kMaxVDFLineBytes - 6, 'x') + "\"\n";
  auto r = Parse(too_long);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrVDFLineTooLong));
  EXPECT_EQ(r.error().Text(), "vdf: line too long at line 2");
}

TEST(VDFTest, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "\"k\" {\n";
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  // A block at depth d reads its key from line d + 1, so the first brace refused, the one that
  // would reach depth kMaxVDFDepth, sits on line kMaxVDFDepth.
  EXPECT_EQ(r.error().Text(), Sprintf("vdf: blocks nested deeper than %d at line %d", kMaxVDFDepth, kMaxVDFDepth));

  std::string fine;
  for (int i = 0; i < kMaxVDFDepth - 1; ++i) fine += "\"k\" {\n";
  fine += "\"path\" \"/deep\"\n";
  for (int i = 0; i < kMaxVDFDepth - 1; ++i) fine += "}\n";
  std::istringstream in(fine);
  auto paths = parseLibraryFoldersVDF(in);
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_EQ(*paths, std::vector<std::string>{"/deep"});
}

TEST(VDFTest, LibraryFolders) {
  std::istringstream in(R"("libraryfolders"
{
  "0" { "path" "/b/lib" "Path" "/ignored" "label" "" }
  "1" { "path" "/a/lib" "path" "/c/lib" }
  "2" { "path" "/b/lib" }
  "3" { "path" "" }
  "path" { "path" "/nested" }
}
)");
  auto paths = parseLibraryFoldersVDF(in);
  ASSERT_TRUE(paths) << paths.error().Text();
  // "Path" differs in case and is skipped, and the empty path is dropped. The repeated key in
  // block "1" keeps only "/c/lib", the same path from two blocks stays twice, and a "path" holding
  // a block is descended into.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/b/lib", "/b/lib", "/c/lib", "/nested"}));
}

TEST(VDFTest, AppManifest) {
  struct Case {
    std::string name, appid;
    // An appid that reads as 0 counts as missing, so "zero" fails just like the unparsable cases.
    int64_t want;  // 0: "acf: appid not found"
  } cases[] = {
      {"decimal", "440", 440},
      {"plus sign", "+5", 5},
      {"negative", "-7", -7},
      {"trailing junk", "12abc", 0},
      {"letters", "abc", 0},
      {"zero", "0", 0},
      {"space", " 5", 0},
      {"overflow clamps", "99999999999999999999", INT64_MAX},
      {"underflow clamps", "-99999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) {
    std::istringstream in("\"AppState\" { \"appid\" \"" + c.appid + "\" \"installdir\" \"Game\" }");
    auto m = parseAppManifestACF(in);
    if (c.want == 0) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Text(), "acf: appid not found") << c.name;
    } else {
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->app_id, c.want) << c.name;
      EXPECT_EQ(m->install_dir, "Game") << c.name;
    }
  }

  // "AppID" is not "appid"; an unusable appid lets a later usable one through; installdir may be absent.
  std::istringstream later(R"("AppState" { "AppID" "1" "a" { "appid" "junk" } "b" { "appid" "70" } })");
  auto m = parseAppManifestACF(later);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->app_id, 70);
  EXPECT_EQ(m->install_dir, "");

  std::istringstream broken("\"AppState\" {");
  auto b = parseAppManifestACF(broken);
  ASSERT_FALSE(b);
  // The block is never closed, so the parser peeks the end token, whose line is 0.
  EXPECT_EQ(b.error().Text(), "vdf: expected '}' after block at line 0");
}

}  // namespace
}  // namespace vn::steam
