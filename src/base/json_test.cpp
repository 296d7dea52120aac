/*
 * Exercises the JSON helpers end to end: string escaping and float formatting, the chained
 * JsonWriter calls that build documents, RawJson parsing, compaction and splitting, the typed
 * Read* accessors over parsed nlohmann documents, and the shared nesting limit. Most tests are
 * table driven and compare the exact output text, so any change in spacing, key order or escape
 * spelling fails them. The writer tests also check that an error recorded mid-document leaves the
 * later output intact but makes Finish fail.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <limits>

namespace vn {
namespace {

// Wraps AppendJsonString so each case compares a whole quoted literal, surrounding quotes
// included.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesStringsLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f\0", 5), R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  // Streaming the expected text keeps the failing case readable in the report, since the input may
  // hold unprintable bytes.
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.want;
}

// The cases cover both sides of the switch to exponent form: 1e20 stays plain but 1e21 does not,
// and 1e-6 stays plain as 0.000001 while 1e-7 becomes 1e-7 with no padded exponent digits. The
// last literal rounds to the nearest double before it is formatted.
TEST(JsonWriterTest, FormatsFloatsLikeGo) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {0.000123, "0.000123"},
      {1234.5678, "1234.5678"},
      {9007199254740993.0, "9007199254740992"},
  };
  // A fresh writer per case, so no comma left by a previous value leaks into the expected text.
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want);
    EXPECT_TRUE(w.error().ok());
  }
}

TEST(JsonWriterTest, NonFiniteFloatIsAnError) {
  JsonWriter w;
  // NaN is written as null and recorded, yet the writer keeps going: the following 1 still gets
  // its comma and the array still closes.
  w.BeginArray().Double(std::nan("")).Double(1).EndArray();
  EXPECT_EQ(w.str(), "[null,1]");
  EXPECT_FALSE(w.error().ok());
  // Finish reports the stored error instead of returning the text.
  EXPECT_FALSE(w.Finish().has_value());
}

// Members come out in call order, not sorted.
TEST(JsonWriterTest, WritesMembersInCallerOrder) {
  // Object walks this std::map in its own key order: "B" sorts before "b", and the two-byte é
  // comes after both.
  std::map<std::string, std::vector<std::string>> overrides = {{"b", {"x"}}, {"B", {}}, {"\u00e9", {"y", "z"}}};
  // absent holds no vector and writes null; empty holds a vector with no elements and writes [].
  std::optional<std::vector<int64_t>> absent;
  std::optional<std::vector<int64_t>> empty = std::vector<int64_t>{};
  JsonWriter w;
  w.BeginObject()
      .Member("schema_version", 6)
      .Member("z", "<&>")
      .Member("u", 3u)
      .Member("t", true)
      .Key("absent")
      .NullableArray(absent, [](JsonWriter& j, int64_t v) { j.Int(v); })
      .Key("empty")
      .NullableArray(empty, [](JsonWriter& j, int64_t v) { j.Int(v); })
      .Key("big")
      .Uint(std::numeric_limits<uint64_t>::max())
      .Key("neg")
      .Int(std::numeric_limits<int64_t>::min())
      .Key("map")
      .Object(overrides, [](JsonWriter& j, const std::vector<std::string>& v) { j.StringArray(v); })
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Bool(false)
      .Null()
      .EndArray()
      .Member("raw", *RawJson::Parse(" { \"a\" : \"<\" } "))
      .Member("none", RawJson())
      .EndObject();
  // The raw member comes out compacted with its < escaped, and the default RawJson writes null.
  EXPECT_EQ(w.str(),
            R"({"schema_version":6,"z":"\u003c\u0026\u003e","u":3,"t":true,"absent":null,"empty":[],)"
            R"("big":18446744073709551615,"neg":-9223372036854775808,)"
            "\"map\":{\"B\":[],\"b\":[\"x\"],\"\u00e9\":[\"y\",\"z\"]},"
            R"("nested":[{},[],false,null],"raw":{"a":"\u003c"},"none":null})");
  EXPECT_TRUE(w.error().ok());
}

TEST(JsonWriterTest, SortedKeysUseByteOrder) {
  std::unordered_map<std::string, int> m = {{"b", 1}, {"a", 2}, {"\u00e9", 3}, {"Z", 4}};
  // Byte order puts uppercase "Z" (0x5A) before the lowercase letters, and é, whose first byte is
  // 0xC3, last.
  EXPECT_EQ(SortedKeys(m), (std::vector<std::string>{"Z", "a", "b", "\u00e9"}));
}

TEST(RawJsonTest, CompactsTokenByToken) {
  const std::string text = " {\n \"a\" : 1.0e+02 ,\t\"b\" : [ \"\\u00e9 x\" , true , null , -0 ] ,\r\n \"c\":\"x<y\\/\" } ";
  auto raw = RawJson::Parse(text);
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  // Parse keeps the input text byte for byte, whitespace included.
  EXPECT_EQ(raw->text(), text);
  EXPECT_EQ(raw->Compact(), R"({"a":1.0e+02,"b":["\u00e9 x",true,null,-0],"c":"x<y\/"})");
  // Inside a document the writer also escapes < > & in the raw strings, as it does for its own.
  JsonWriter w;
  w.Raw(*raw);
  EXPECT_EQ(w.str(), R"({"a":1.0e+02,"b":["\u00e9 x",true,null,-0],"c":"x\u003cy\/"})");
  // CompactJson gives the same result without building a RawJson.
  EXPECT_EQ(*CompactJson("[ 1 , 2E-3 ]"), "[1,2E-3]");
  // A default RawJson has no text and compacts to null.
  EXPECT_EQ(RawJson().Compact(), "null");
  EXPECT_TRUE(RawJson::Parse(" null ")->IsNull());
  EXPECT_EQ(*RawJson::Parse("[1]"), *RawJson::Parse("[1]"));
  // Equality compares the stored text, so two spellings of the same value are unequal.
  EXPECT_FALSE(*RawJson::Parse("[1]") == *RawJson::Parse("[ 1]"));
}

// Every input is either not JSON or not exactly one value, and all entry points must agree on
// refusing it.
TEST(RawJsonTest, RefusesAnythingButOneValue) {
  for (std::string bad : {"", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1", "\"\\x\"",
                          "\"\\u12\"", "1 2", "{\"a\" 1}", "{a:1}", "\"a\nb\"", "tru", "nul", "[1", "'a'"}) {
    auto r = RawJson::Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrJsonSyntax));
    }
    // Each bad input goes through three entry points: Parse fails with ErrJsonSyntax, ValidJson
    // returns false, and Raw writes null while recording the error.
    EXPECT_FALSE(ValidJson(bad)) << bad;
    JsonWriter w;
    w.Raw(std::string_view(bad));
    EXPECT_EQ(w.str(), "null");
    EXPECT_FALSE(w.error().ok());
  }
  // Whitespace around a single value is accepted, as in " true ".
  for (std::string good : {"0", "-0", "1.5e+300", "\"\"", "[]", "{}", " true ", "[[[]]]", "{\"a\":{\"b\":[null]}}"}) {
    EXPECT_TRUE(ValidJson(good)) << good;
  }
  // 20000 levels is far past the limit the depth test pins, so this is refused even though the
  // brackets balance.
  std::string deep(20000, '[');
  EXPECT_FALSE(ValidJson(deep + std::string(20000, ']')));
}

TEST(RawJsonTest, SplitsMembersAndElements) {
  auto raw = RawJson::Parse(R"( { "a\u0062" : 1.50 , "c" : { "d" : [ 1 ] } , "e\ud83d\ude00\ud800" : null } )");
  ASSERT_TRUE(raw.has_value());
  auto members = raw->Members();
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "ab");
  // A value keeps its original spelling, here the trailing zero of 1.50.
  EXPECT_EQ((*members)[0].second.text(), "1.50");
  EXPECT_EQ((*members)[1].first, "c");
  // A nested value keeps its inner whitespace but loses the blanks around it.
  EXPECT_EQ((*members)[1].second.text(), R"({ "d" : [ 1 ] })");
  EXPECT_EQ((*members)[2].first, "e\U0001F600\uFFFD");
  EXPECT_TRUE((*members)[2].second.IsNull());

  auto elems = RawJson::Parse(" [ 1 , \"x\" , [ ] ] ")->Elements();
  ASSERT_TRUE(elems.has_value());
  ASSERT_EQ(elems->size(), 3u);
  EXPECT_EQ((*elems)[2].text(), "[ ]");
  EXPECT_EQ(RawJson::Parse("{}")->Members()->size(), 0u);
  EXPECT_EQ(RawJson::Parse("[]")->Elements()->size(), 0u);
  // Members works only on objects and Elements only on arrays; the wrong kind yields no value
  // rather than an empty list.
  EXPECT_FALSE(RawJson::Parse("[]")->Members().has_value());
  EXPECT_FALSE(RawJson::Parse("{}")->Elements().has_value());
}

// The document mixes the number spellings a reader must tell apart: plain integers, 1.5, 1e2, 1.0,
// an integer past int64 and one past uint64.
TEST(JsonReadTest, StrictTypedMembers) {
  auto doc = ParseJson(R"({"i":7,"s":"7","f":1.5,"e":1e2,"whole":1.0,"n":null,"big":18446744073709551615,)"
                       R"("exact":9007199254740993,"neg":-3,"b":true,"str":"x","Upper":5,"arr":[1,2],"obj":{},)"
                       R"("huge":100000000000000000000,"strs":["a","b"],"mixed":["a",1]})");
  ASSERT_TRUE(doc.has_value());
  const auto& j = *doc;

  EXPECT_EQ(*ReadInt(j, "i"), 7);
  EXPECT_EQ(*ReadInt(j, "neg"), -3);
  // A double cannot hold this value exactly, so the check passes only if integers are kept as
  // integers.
  EXPECT_EQ(*ReadInt(j, "exact"), 9007199254740993);
  EXPECT_EQ(*ReadInt(j, "upper"), 5);  // names match regardless of letter case
  // Null and absent members both give a successful empty optional, not an error.
  EXPECT_EQ(*ReadInt(j, "n"), std::nullopt);
  EXPECT_EQ(*ReadInt(j, "missing"), std::nullopt);
  EXPECT_EQ(*ReadUint(j, "big"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*ReadDouble(j, "f"), 1.5);
  // ReadDouble also accepts an integer token.
  EXPECT_EQ(*ReadDouble(j, "i"), 7.0);
  EXPECT_EQ(*ReadBool(j, "b"), true);
  EXPECT_EQ(*ReadString(j, "str"), "x");
  EXPECT_EQ(**ReadArray(j, "arr"), nlohmann::json({1, 2}));
  EXPECT_EQ(*ReadArray(j, "n"), nullptr);
  EXPECT_TRUE((*ReadObject(j, "obj"))->is_object());
  EXPECT_EQ(*ReadStringList(j, "strs"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*ReadIntList(j, "arr"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(*ReadIntList(j, "missing"), std::nullopt);
  // A null document reads as if the member were missing; an array document is an error, as the
  // table below shows.
  EXPECT_EQ(*ReadInt(nlohmann::json(), "i"), std::nullopt);

  // Each entry pairs an actual error with its exact message. The "whole" and "e" entries show that
  // a value equal to an integer is still refused when written with a point or an exponent. The
  // "huge" entry exceeds uint64, is held as a float, and so reports number.
  struct Bad {
    Error err;
    std::string text;
  } bad[] = {
      {ReadInt(j, "s").error(), R"(json: field "s": expected integer, got string)"},
      {ReadInt(j, "f").error(), R"(json: field "f": expected integer, got number)"},
      {ReadInt(j, "e").error(), R"(json: field "e": expected integer, got number)"},
      {ReadInt(j, "whole").error(), R"(json: field "whole": expected integer, got number)"},
      {ReadInt(j, "big").error(), R"(json: field "big": integer out of range)"},
      {ReadInt(j, "huge").error(), R"(json: field "huge": expected integer, got number)"},
      {ReadUint(j, "neg").error(), R"(json: field "neg": unsigned integer out of range)"},
      {ReadString(j, "i").error(), R"(json: field "i": expected string, got number)"},
      {ReadBool(j, "str").error(), R"(json: field "str": expected bool, got string)"},
      {ReadDouble(j, "b").error(), R"(json: field "b": expected number, got bool)"},
      {ReadArray(j, "obj").error(), R"(json: field "obj": expected array, got object)"},
      {ReadObject(j, "arr").error(), R"(json: field "arr": expected object, got array)"},
      {ReadStringList(j, "mixed").error(), R"(json: element 1 of field "mixed": expected string, got number)"},
      {ReadInt(nlohmann::json::array(), "i").error(), R"(json: reading field "i": expected object, got array)"},
      {ExpectObject(nlohmann::json("x"), "layout"), R"(json: layout: expected object, got string)"},
  };
  // All of these are ErrJsonType, a kind distinct from the syntax errors.
  for (const auto& b : bad) {
    EXPECT_EQ(b.err.Text(), b.text);
    EXPECT_TRUE(Is(b.err, ErrJsonType)) << b.text;
  }
}

TEST(JsonReadTest, ReadsTimes) {
  auto j = *ParseJson(R"({"t":"2026-12-14T13:05:09Z","n":7,"bad":"yesterday"})");
  // A string in the timestamp form converts to Unix seconds.
  auto t = ReadTime(j, "t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->unix_seconds, 1797253509);
  // A number is not accepted as a time, nor is text that does not parse; only a missing member
  // gives an empty optional.
  EXPECT_FALSE(ReadTime(j, "n").has_value());
  EXPECT_FALSE(ReadTime(j, "bad").has_value());
  EXPECT_EQ(*ReadTime(j, "missing"), std::nullopt);
}

// Each input places recognizable fragments next to its syntax error, and empty and blank input
// fail the same way. The message must keep the offset prefix and contain none of those fragments.
TEST(JsonReadTest, ParseErrorsCarryNoInput) {
  for (std::string bad : {R"({"password":"hunter2" secret})", R"({"token":"abcdef)", "[1,2,tokenvalue]",
                          "{\"k\":\"a\x01secret\"}", "", "   "}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    const std::string& text = r.error().Text();
    EXPECT_TRUE(Is(r.error(), ErrJsonSyntax));
    EXPECT_EQ(text.rfind("json: syntax error at offset ", 0), 0u) << text;
    // The list also excludes the phrase "last read", so no tail quoting the input may appear.
    for (std::string frag : {"hunter", "secret", "abcdef", "tokenvalue", "last read"}) {
      EXPECT_EQ(text.find(frag), std::string::npos) << text;
    }
  }
}

TEST(JsonReadTest, KeepsNumberKindsAndRepairsUTF8) {
  auto j = *ParseJson("{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"f\":2.0,\"s\":\"a\xff\"}");
  // The largest uint64 stays unsigned and the smallest int64 stays signed, neither passing through
  // a double. 2.0 stays a float, and the stray 0xFF byte is replaced by U+FFFD instead of failing
  // the parse.
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_EQ(j["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(j["i"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_EQ(j["s"].get<std::string>(), "a\uFFFD");
}

// Nesting is bounded the same way in every build: a deep document is an error, never a stack
// overflow (the sanitizer builds have much bigger frames).
TEST(JsonDepthTest, DeepDocumentsAreRefusedEverywhere) {
  // Turns any Result into an Error, with the default Error standing for success.
  auto err_of = [](const auto& r) { return r ? Error() : r.error(); };
  struct Entry {
    const char* name;
    std::function<Error(const std::string&)> run;
  };
  // All four entry points run the same inputs; ValidJson returns only a bool, so its lambda maps
  // false onto ErrJsonSyntax.
  const Entry entries[] = {
      {"ValidJson", [](const std::string& t) { return ValidJson(t) ? Error() : ErrJsonSyntax; }},
      {"CompactJson", [&](const std::string& t) { return err_of(CompactJson(t)); }},
      {"RawJson::Parse", [&](const std::string& t) { return err_of(RawJson::Parse(t)); }},
      {"ParseJson", [&](const std::string& t) { return err_of(ParseJson(t)); }},
  };
  // arrays(2) gives "[[1]]", so depth counts every bracket pair.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  // objects(3) gives {"k":{"k":{}}}: depth-1 wrappers plus the innermost empty object, so the
  // count matches arrays.
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 1; i < depth; i++) s += "{\"k\":";
    return s + "{}" + std::string(depth - 1, '}');
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    for (auto make : {std::function<std::string(size_t)>(arrays), std::function<std::string(size_t)>(objects)}) {
      // 512 levels is the deepest accepted, for both arrays and objects.
      EXPECT_TRUE(e.run(make(512)).ok());
      // Brackets inside strings are not nesting.
      EXPECT_TRUE(e.run("[\"" + std::string(600, '[') + "\\\"\"]").ok());
      // Everything from one level past the limit up to a million levels must come back as the same
      // error kind.
      for (size_t depth : {size_t{513}, size_t{5000}, size_t{1000000}}) {
        Error err = e.run(make(depth));
        EXPECT_TRUE(Is(err, ErrJsonSyntax)) << depth;
        // Only the entry points returning a Result carry a message, and it must name the depth
        // limit.
        if (std::string_view(e.name) != "ValidJson") {
          EXPECT_NE(err.Text().find("exceeded max depth"), std::string::npos) << err.Text();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vn
