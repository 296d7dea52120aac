// The backend's JSON forms of a save path and a save layout. Every member that can take several
// shapes is a union that keeps the member's raw JSON text exactly as received or built, and turns
// it into one of its cases only when asked (As...), so a path or layout travels unchanged from a
// backend answer into our files and on to the layout language, unknown members included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vn::openapi {

// ---- text cases ----
// The enumerated texts take the words the layout language defines; nothing here checks them.
using GameSaveLayoutDiscover0 = std::string;
using GameSaveLayoutClause0 = std::string;
using GameSaveLayoutTrigger0 = std::string;
using GameSaveLayoutExtractor0 = std::string;
using GameSaveLayoutExtractor1 = std::string;
using GameSaveLayoutExtractor2RegexFrom = std::string;
using GameSaveLayoutDiscover3Files0 = std::string;
using GameSaveLayoutDiscover4Dirs0 = std::string;
using GameSaveLayoutClause2Files0 = std::string;
using GameSaveLayoutClause3Dirs0 = std::string;
using GameSaveLayoutClause5SiblingFiles0 = std::string;
using GameSaveLocationPathFiles0 = std::string;
using GameSaveLocationPathDirs0 = std::string;

// ---- matcher cases ----
struct LayoutMatcher {
  std::optional<std::string> Exclude;
  std::optional<std::string> Include;
  std::optional<bool> Recursive;
  std::optional<bool> Regex;
  bool operator==(const LayoutMatcher&) const = default;
};
using GameSaveLayoutDiscover3Files1 = LayoutMatcher;
using GameSaveLayoutDiscover4Dirs1 = LayoutMatcher;
using GameSaveLayoutClause2Files1 = LayoutMatcher;
using GameSaveLayoutClause3Dirs1 = LayoutMatcher;

struct PathMatcher {
  std::optional<std::string> Exclude;
  std::optional<std::string> Include;
  std::optional<bool> Recursive;
  std::optional<bool> Regex;
  std::optional<std::string> Under;
  bool operator==(const PathMatcher&) const = default;
};
using GameSaveLocationPathFiles1 = PathMatcher;
using GameSaveLocationPathDirs1 = PathMatcher;

struct SiblingFilesMatcher {
  std::optional<std::string> Exclude;
  std::optional<std::string> Include;
  std::optional<bool> Regex;
  bool operator==(const SiblingFilesMatcher&) const = default;
};
using GameSaveLayoutClause5SiblingFiles1 = SiblingFilesMatcher;

struct GameSaveLayoutDiscover1;
struct GameSaveLayoutDiscover2;
struct GameSaveLayoutDiscover3;
struct GameSaveLayoutDiscover4;
struct GameSaveLayoutClause1;
struct GameSaveLayoutClause2;
struct GameSaveLayoutClause3;
struct GameSaveLayoutClause4;
struct GameSaveLayoutClause5;
struct GameSaveLayoutExtractor2;
struct GameSaveLayoutTrigger1;

// A union holds the raw JSON text of one member (empty when never set). It does not record which
// case it holds: that is a property of the text.
class RawUnion {
 public:
  // The raw text exactly; an empty union gives null.
  std::string MarshalJSON() const { return union_.empty() ? std::string("null") : union_; }
  // Keeps a copy of any JSON value; never fails and detects no case.
  void UnmarshalJSON(std::string_view data) { union_.assign(data); }
  const std::string& Raw() const { return union_; }
  bool operator==(const RawUnion&) const = default;

 protected:
  std::string union_;
};

// As<Case>: decodes the raw text into the case (JSON decoding only, nothing validated).
// From<Case>: replaces the raw text with the encoded value (left empty when encoding fails).
// Merge<Case>: merges the encoded value into the raw text (see MergeJson).
#define VN_UNION_CASE(C)                 \
  Result<C> As##C() const;               \
  Error From##C(const C& v);             \
  Error Merge##C(const C& v);

class GameSaveLayoutDiscover_3_Files : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutDiscover3Files0)
  VN_UNION_CASE(GameSaveLayoutDiscover3Files1)
};

class GameSaveLayoutDiscover_4_Dirs : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutDiscover4Dirs0)
  VN_UNION_CASE(GameSaveLayoutDiscover4Dirs1)
};

class GameSaveLayoutClause_2_Files : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutClause2Files0)
  VN_UNION_CASE(GameSaveLayoutClause2Files1)
};

class GameSaveLayoutClause_3_Dirs : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutClause3Dirs0)
  VN_UNION_CASE(GameSaveLayoutClause3Dirs1)
};

class GameSaveLayoutClause_5_SiblingFiles : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutClause5SiblingFiles0)
  VN_UNION_CASE(GameSaveLayoutClause5SiblingFiles1)
};

class GameSaveLocationPath_Files : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLocationPathFiles0)
  VN_UNION_CASE(GameSaveLocationPathFiles1)
};

class GameSaveLocationPath_Dirs : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLocationPathDirs0)
  VN_UNION_CASE(GameSaveLocationPathDirs1)
};

class GameSaveLayoutDiscover : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutDiscover0)
  VN_UNION_CASE(GameSaveLayoutDiscover1)
  VN_UNION_CASE(GameSaveLayoutDiscover2)
  VN_UNION_CASE(GameSaveLayoutDiscover3)
  VN_UNION_CASE(GameSaveLayoutDiscover4)
};

class GameSaveLayoutClause : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutClause0)
  VN_UNION_CASE(GameSaveLayoutClause1)
  VN_UNION_CASE(GameSaveLayoutClause2)
  VN_UNION_CASE(GameSaveLayoutClause3)
  VN_UNION_CASE(GameSaveLayoutClause4)
  VN_UNION_CASE(GameSaveLayoutClause5)
};

class GameSaveLayoutExtractor : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutExtractor0)
  VN_UNION_CASE(GameSaveLayoutExtractor1)
  VN_UNION_CASE(GameSaveLayoutExtractor2)
};

class GameSaveLayoutTrigger : public RawUnion {
 public:
  VN_UNION_CASE(GameSaveLayoutTrigger0)
  VN_UNION_CASE(GameSaveLayoutTrigger1)
};

#undef VN_UNION_CASE

// ---- object cases ----
struct GameSaveLayoutDiscover1 {
  std::optional<std::string> File;
  bool operator==(const GameSaveLayoutDiscover1&) const = default;
};
struct GameSaveLayoutDiscover2 {
  std::optional<std::string> Dir;
  bool operator==(const GameSaveLayoutDiscover2&) const = default;
};
struct GameSaveLayoutDiscover3 {
  std::optional<GameSaveLayoutDiscover_3_Files> Files;
  bool operator==(const GameSaveLayoutDiscover3&) const = default;
};
struct GameSaveLayoutDiscover4 {
  std::optional<GameSaveLayoutDiscover_4_Dirs> Dirs;
  bool operator==(const GameSaveLayoutDiscover4&) const = default;
};

struct GameSaveLayoutClause1 {
  std::optional<std::string> Named;
  std::optional<bool> Optional;
  bool operator==(const GameSaveLayoutClause1&) const = default;
};
struct GameSaveLayoutClause2 {
  std::optional<GameSaveLayoutClause_2_Files> Files;
  std::optional<bool> Optional;
  bool operator==(const GameSaveLayoutClause2&) const = default;
};
struct GameSaveLayoutClause3 {
  std::optional<GameSaveLayoutClause_3_Dirs> Dirs;
  std::optional<bool> Optional;
  bool operator==(const GameSaveLayoutClause3&) const = default;
};
struct GameSaveLayoutClause4 {
  std::optional<bool> Optional;
  std::optional<std::string> SiblingFilesSameStem;
  bool operator==(const GameSaveLayoutClause4&) const = default;
};
struct GameSaveLayoutClause5 {
  std::optional<bool> Optional;
  std::optional<GameSaveLayoutClause_5_SiblingFiles> SiblingFiles;
  bool operator==(const GameSaveLayoutClause5&) const = default;
};

struct GameSaveLayoutExtractor2Regex {
  GameSaveLayoutExtractor2RegexFrom From;  // always written
  std::optional<int> Group;
  std::string Pattern;  // always written
  bool operator==(const GameSaveLayoutExtractor2Regex&) const = default;
};
struct GameSaveLayoutExtractor2 {
  std::optional<GameSaveLayoutExtractor2Regex> Regex;
  bool operator==(const GameSaveLayoutExtractor2&) const = default;
};

struct GameSaveLayoutTrigger1 {
  std::optional<std::vector<GameSaveLayoutClause>> Exclude;
  std::optional<std::vector<GameSaveLayoutClause>> Include;
  bool operator==(const GameSaveLayoutTrigger1&) const = default;
};

// ---- the two records ----

// A save path. Any combination of members is accepted; readers take the first present one in
// the order file, dir, files, dirs.
struct GameSaveLocationPath {
  std::optional<std::string> Dir;
  std::optional<GameSaveLocationPath_Dirs> Dirs;
  std::optional<std::string> File;
  std::optional<GameSaveLocationPath_Files> Files;
  bool operator==(const GameSaveLocationPath&) const = default;
};

// A save layout in its backend form; "discover" is always written (null when never set).
struct GameSaveLayout {
  std::optional<GameSaveLayoutExtractor> Continuity;
  GameSaveLayoutDiscover Discover;
  std::optional<std::vector<GameSaveLayoutClause>> Ignore;
  std::optional<GameSaveLayoutExtractor> Name;
  std::optional<std::vector<GameSaveLayoutClause>> Payload;
  std::optional<GameSaveLayoutTrigger> Trigger;
  bool operator==(const GameSaveLayout&) const = default;
};

// Writers: members in the order above, absent optional members left out, union members as their
// raw text compacted (an invalid raw text makes the writer fail).
void Encode(JsonWriter& w, const GameSaveLocationPath& v);
void Encode(JsonWriter& w, const GameSaveLayout& v);
Result<std::string> Marshal(const GameSaveLocationPath& v);
Result<std::string> Marshal(const GameSaveLayout& v);

// Readers with the usual record rules: unknown members ignored, names matched ignoring ASCII case,
// null leaves a member at its zero value (an optional union absent), a value of the wrong JSON
// type fails. Union members keep the member's text.
Result<GameSaveLocationPath> DecodeGameSaveLocationPath(std::string_view json);
Result<GameSaveLayout> DecodeGameSaveLayout(std::string_view json);

// The merge behind the Merge operations: `data` is the stored text, `patch` the encoded value.
// Empty texts count as {}. Objects merge member by member (null replaces, it does not delete),
// a list merges with an object patch by element index ("0", "1", ...), anything else keeps the
// data. The result is compact JSON with object members sorted by name; numbers keep their digits.
// Errors: "error in data JSON: ...", "error in patch JSON: ..."; a side nested deeper than
// kMaxMergeDepth objects and arrays fails with ErrMergeTooDeep inside that text. Time and memory
// are linear in the size of both texts.
inline constexpr int kMaxMergeDepth = 512;
extern const Error ErrMergeTooDeep;  // "json: nested too deeply to merge"
Result<std::string> MergeJson(std::string_view data, std::string_view patch);

// ---- raw member reading shared with other record readers ----

// Calls `fn(name, value)` for every member of the object `raw`, in order; `name` is lower-cased
// (ASCII) so callers match names ignoring case, and a later member of the same name overrides an
// earlier one. null counts as an object without members; any other non-object is a type error
// naming `what`.
template <typename Fn>
Error ForEachMember(const RawJson& raw, std::string_view what, Fn&& fn);
Error ForEachMemberImpl(const RawJson& raw, std::string_view what,
                        const std::function<Error(const std::string&, const RawJson&)>& fn);
template <typename Fn>
Error ForEachMember(const RawJson& raw, std::string_view what, Fn&& fn) {
  return ForEachMemberImpl(raw, what, std::function<Error(const std::string&, const RawJson&)>(fn));
}

// Scalar readers for one member value; null leaves `out` unchanged (optional ones: absent).
Error ReadRawString(const RawJson& v, std::string_view what, std::string* out);
Error ReadRawString(const RawJson& v, std::string_view what, std::optional<std::string>* out);
Error ReadRawBool(const RawJson& v, std::string_view what, std::optional<bool>* out);
Error ReadRawInt(const RawJson& v, std::string_view what, int64_t* out);
Error ReadRawInt(const RawJson& v, std::string_view what, std::optional<int>* out);
Error ReadRawInt(const RawJson& v, std::string_view what, int* out);

}  // namespace vn::openapi
