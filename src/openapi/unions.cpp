/*
 * Turns JSON text into the typed save-layout and save-path records and back, and gives each union
 * type its case accessors. The DecodeInto overloads walk a RawJson value member by member; records
 * go through DecodeRecord, and union members only keep their raw text until an As method decodes
 * it as one case. The Put overloads write records back through a JsonWriter, leaving out absent
 * optionals. The Merge methods encode a case and lay it over the union's stored text with
 * MergeJson. MergeJson rebuilds both inputs as Node trees and writes the result with members in
 * sorted name order.
 */
#include "openapi/unions.h"

#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/format.h"

namespace vn::openapi {

namespace {

// Classifies a JSON text by its first non-whitespace character only, for error messages; the rest
// of the text is not examined.
std::string_view KindOf(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  // Empty or all-whitespace text reports "nothing".
  if (i >= text.size()) return "nothing";
  switch (text[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    // Any other leading character, digits and minus signs included, is reported as "number".
    default: return "number";
  }
}

// Builds an ErrJsonType error. For example, decoding "[1]" as a save layout gives "json: save
// layout: expected object, got array".
Error TypeMismatch(std::string_view what, std::string_view expected, const RawJson& got) {
  return Error::Wrap(Sprintf("json: %s: expected %s, got %s", what, expected, KindOf(got.text())), {ErrJsonType});
}

// AsCase returns this when a union holds an empty string, before any parsing is tried.
Error EndOfInput() { return Error::Wrap("unexpected end of JSON input", {ErrJsonSyntax}); }

// Every reader and writer is declared up front: the templates below call them by overload.
Error DecodeInto(const RawJson& raw, std::string_view what, std::string* out);
template <typename U>
  requires std::derived_from<U, RawUnion>
Error DecodeInto(const RawJson& raw, std::string_view, U* out);
template <typename T>
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<T>* out);
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<std::string>* out);
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<bool>* out);
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<int>* out);
template <typename T>
Error DecodeInto(const RawJson& raw, std::string_view what, std::vector<T>* out);
Error DecodeInto(const RawJson& raw, std::string_view what, LayoutMatcher* out);
Error DecodeInto(const RawJson& raw, std::string_view what, PathMatcher* out);
Error DecodeInto(const RawJson& raw, std::string_view what, SiblingFilesMatcher* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover1* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover2* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover3* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover4* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause1* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause2* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause3* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause4* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause5* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutExtractor2Regex* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutExtractor2* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutTrigger1* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLocationPath* out);
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayout* out);

void Put(JsonWriter& w, const std::string& v);
void Put(JsonWriter& w, bool v);
void Put(JsonWriter& w, int v);
void Put(JsonWriter& w, const RawUnion& v);
template <typename T>
void Put(JsonWriter& w, const std::vector<T>& v);
void Put(JsonWriter& w, const LayoutMatcher& v);
void Put(JsonWriter& w, const PathMatcher& v);
void Put(JsonWriter& w, const SiblingFilesMatcher& v);
void Put(JsonWriter& w, const GameSaveLayoutDiscover1& v);
void Put(JsonWriter& w, const GameSaveLayoutDiscover2& v);
void Put(JsonWriter& w, const GameSaveLayoutDiscover3& v);
void Put(JsonWriter& w, const GameSaveLayoutDiscover4& v);
void Put(JsonWriter& w, const GameSaveLayoutClause1& v);
void Put(JsonWriter& w, const GameSaveLayoutClause2& v);
void Put(JsonWriter& w, const GameSaveLayoutClause3& v);
void Put(JsonWriter& w, const GameSaveLayoutClause4& v);
void Put(JsonWriter& w, const GameSaveLayoutClause5& v);
void Put(JsonWriter& w, const GameSaveLayoutExtractor2Regex& v);
void Put(JsonWriter& w, const GameSaveLayoutExtractor2& v);
void Put(JsonWriter& w, const GameSaveLayoutTrigger1& v);

// ---- decoding into case values ----

Error DecodeInto(const RawJson& raw, std::string_view what, std::string* out) { return ReadRawString(raw, what, out); }

// A union member is not decoded into a case here. Its text is handed to UnmarshalJSON, and a case
// is chosen only later through the As methods. The `what` label is unused.
template <typename U>
  requires std::derived_from<U, RawUnion>
Error DecodeInto(const RawJson& raw, std::string_view, U* out) {
  out->UnmarshalJSON(raw.text());
  return kOk;
}

// An optional member: null leaves it absent.
template <typename T>
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<T>* out) {
  // JSON null clears the member, so it reads the same as a member that was never set.
  if (raw.IsNull()) {
    out->reset();
    return kOk;
  }
  // Decodes into a local first, so *out keeps its old value if decoding fails.
  T value{};
  if (Error err = DecodeInto(raw, what, &value)) return err;
  *out = std::move(value);
  return kOk;
}
// These three non-template overloads are better matches than the optional<T> template, so strings,
// bools and ints go through the ReadRaw helpers.
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<std::string>* out) {
  return ReadRawString(raw, what, out);
}
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<bool>* out) {
  return ReadRawBool(raw, what, out);
}
Error DecodeInto(const RawJson& raw, std::string_view what, std::optional<int>* out) {
  return ReadRawInt(raw, what, out);
}

template <typename T>
Error DecodeInto(const RawJson& raw, std::string_view what, std::vector<T>* out) {
  // Null gives an empty list, not an error.
  if (raw.IsNull()) {
    out->clear();
    return kOk;
  }
  auto elems = raw.Elements();
  // Any value other than null or an array is a type error that names `what`.
  if (!elems) return TypeMismatch(what, "array", raw);
  // Builds into a local list, so *out keeps its old contents if any element fails.
  std::vector<T> list;
  list.reserve(elems->size());
  for (size_t i = 0; i < elems->size(); i++) {
    T value{};
    // Each element gets its own label that includes the index and the parent's label, so an error
    // names the exact element.
    if (Error err = DecodeInto((*elems)[i], Sprintf("element %d of %s", i, what), &value)) return err;
    list.push_back(std::move(value));
  }
  *out = std::move(list);
  return kOk;
}

// One member of a record: its JSON name and where it goes.
template <typename T>
struct Slot {
  // Must be lowercase, because ForEachMember folds each JSON member name to lowercase before it is
  // compared here.
  std::string_view name;
  T* target;
};

// Decodes an object by matching each member name against the slot names. A member that matches no
// slot is skipped and its error is the default-constructed Error. A repeated member is decoded
// again, so the later one overwrites the earlier one. Slots that match no member keep their
// current values.
template <typename... T>
Error DecodeRecord(const RawJson& raw, std::string_view what, Slot<T>... slots) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& value) -> Error {
    Error err;
    bool done = false;
    auto one = [&](auto& slot) {
      // `done` stops after the first slot with a matching name, so one member is never decoded
      // twice.
      if (done || name != slot.name) return;
      done = true;
      err = DecodeInto(value, Sprintf("field %q", slot.name), slot.target);
    };
    (one(slots), ...);
    // The first error stops ForEachMember, and the remaining members are not read.
    return err;
  });
}

// Slot order does not affect decoding; each member is looked up by name.
Error DecodeInto(const RawJson& raw, std::string_view what, LayoutMatcher* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"exclude", &out->Exclude},
                      Slot<std::optional<std::string>>{"include", &out->Include},
                      Slot<std::optional<bool>>{"recursive", &out->Recursive},
                      Slot<std::optional<bool>>{"regex", &out->Regex});
}
Error DecodeInto(const RawJson& raw, std::string_view what, PathMatcher* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"exclude", &out->Exclude},
                      Slot<std::optional<std::string>>{"include", &out->Include},
                      Slot<std::optional<bool>>{"recursive", &out->Recursive},
                      Slot<std::optional<bool>>{"regex", &out->Regex},
                      Slot<std::optional<std::string>>{"under", &out->Under});
}
Error DecodeInto(const RawJson& raw, std::string_view what, SiblingFilesMatcher* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"exclude", &out->Exclude},
                      Slot<std::optional<std::string>>{"include", &out->Include},
                      Slot<std::optional<bool>>{"regex", &out->Regex});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover1* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"file", &out->File});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover2* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"dir", &out->Dir});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover3* out) {
  return DecodeRecord(raw, what, Slot<std::optional<GameSaveLayoutDiscover_3_Files>>{"files", &out->Files});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutDiscover4* out) {
  return DecodeRecord(raw, what, Slot<std::optional<GameSaveLayoutDiscover_4_Dirs>>{"dirs", &out->Dirs});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause1* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"named", &out->Named},
                      Slot<std::optional<bool>>{"optional", &out->Optional});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause2* out) {
  return DecodeRecord(raw, what, Slot<std::optional<GameSaveLayoutClause_2_Files>>{"files", &out->Files},
                      Slot<std::optional<bool>>{"optional", &out->Optional});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause3* out) {
  return DecodeRecord(raw, what, Slot<std::optional<GameSaveLayoutClause_3_Dirs>>{"dirs", &out->Dirs},
                      Slot<std::optional<bool>>{"optional", &out->Optional});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause4* out) {
  return DecodeRecord(raw, what, Slot<std::optional<bool>>{"optional", &out->Optional},
                      Slot<std::optional<std::string>>{"sibling_files_same_stem", &out->SiblingFilesSameStem});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutClause5* out) {
  return DecodeRecord(raw, what, Slot<std::optional<bool>>{"optional", &out->Optional},
                      Slot<std::optional<GameSaveLayoutClause_5_SiblingFiles>>{"sibling_files", &out->SiblingFiles});
}
// `from` and `pattern` are plain strings. If they are absent or null, they keep whatever value the
// record had before.
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutExtractor2Regex* out) {
  return DecodeRecord(raw, what, Slot<std::string>{"from", &out->From}, Slot<std::optional<int>>{"group", &out->Group},
                      Slot<std::string>{"pattern", &out->Pattern});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutExtractor2* out) {
  return DecodeRecord(raw, what, Slot<std::optional<GameSaveLayoutExtractor2Regex>>{"regex", &out->Regex});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayoutTrigger1* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::vector<GameSaveLayoutClause>>>{"exclude", &out->Exclude},
                      Slot<std::optional<std::vector<GameSaveLayoutClause>>>{"include", &out->Include});
}
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLocationPath* out) {
  return DecodeRecord(raw, what, Slot<std::optional<std::string>>{"dir", &out->Dir},
                      Slot<std::optional<GameSaveLocationPath_Dirs>>{"dirs", &out->Dirs},
                      Slot<std::optional<std::string>>{"file", &out->File},
                      Slot<std::optional<GameSaveLocationPath_Files>>{"files", &out->Files});
}
// `discover` is the only non-optional member. It resolves to the RawUnion overload, so it stores
// the raw text, and if it is absent it stays default.
Error DecodeInto(const RawJson& raw, std::string_view what, GameSaveLayout* out) {
  return DecodeRecord(raw, what, Slot<std::optional<GameSaveLayoutExtractor>>{"continuity", &out->Continuity},
                      Slot<GameSaveLayoutDiscover>{"discover", &out->Discover},
                      Slot<std::optional<std::vector<GameSaveLayoutClause>>>{"ignore", &out->Ignore},
                      Slot<std::optional<GameSaveLayoutExtractor>>{"name", &out->Name},
                      Slot<std::optional<std::vector<GameSaveLayoutClause>>>{"payload", &out->Payload},
                      Slot<std::optional<GameSaveLayoutTrigger>>{"trigger", &out->Trigger});
}

// ---- encoding ----

void Put(JsonWriter& w, const std::string& v) { w.String(v); }
void Put(JsonWriter& w, bool v) { w.Bool(v); }
void Put(JsonWriter& w, int v) { w.Int(v); }
// Writes the union's stored text verbatim, without reparsing it.
void Put(JsonWriter& w, const RawUnion& v) { w.Raw(std::string_view(v.MarshalJSON())); }
template <typename T>
void Put(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) Put(w, e);
  w.EndArray();
}
// An absent optional writes neither key nor value. A decoded null therefore comes back out as a
// missing member, not as null.
template <typename T>
void Opt(JsonWriter& w, std::string_view name, const std::optional<T>& v) {
  if (!v) return;
  w.Key(name);
  Put(w, *v);
}

void Put(JsonWriter& w, const LayoutMatcher& v) {
  w.BeginObject();
  Opt(w, "exclude", v.Exclude);
  Opt(w, "include", v.Include);
  Opt(w, "recursive", v.Recursive);
  Opt(w, "regex", v.Regex);
  w.EndObject();
}
void Put(JsonWriter& w, const PathMatcher& v) {
  w.BeginObject();
  Opt(w, "exclude", v.Exclude);
  Opt(w, "include", v.Include);
  Opt(w, "recursive", v.Recursive);
  Opt(w, "regex", v.Regex);
  Opt(w, "under", v.Under);
  w.EndObject();
}
void Put(JsonWriter& w, const SiblingFilesMatcher& v) {
  w.BeginObject();
  Opt(w, "exclude", v.Exclude);
  Opt(w, "include", v.Include);
  Opt(w, "regex", v.Regex);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutDiscover1& v) {
  w.BeginObject();
  Opt(w, "file", v.File);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutDiscover2& v) {
  w.BeginObject();
  Opt(w, "dir", v.Dir);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutDiscover3& v) {
  w.BeginObject();
  Opt(w, "files", v.Files);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutDiscover4& v) {
  w.BeginObject();
  Opt(w, "dirs", v.Dirs);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutClause1& v) {
  w.BeginObject();
  Opt(w, "named", v.Named);
  Opt(w, "optional", v.Optional);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutClause2& v) {
  w.BeginObject();
  Opt(w, "files", v.Files);
  Opt(w, "optional", v.Optional);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutClause3& v) {
  w.BeginObject();
  Opt(w, "dirs", v.Dirs);
  Opt(w, "optional", v.Optional);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutClause4& v) {
  w.BeginObject();
  Opt(w, "optional", v.Optional);
  Opt(w, "sibling_files_same_stem", v.SiblingFilesSameStem);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutClause5& v) {
  w.BeginObject();
  Opt(w, "optional", v.Optional);
  Opt(w, "sibling_files", v.SiblingFiles);
  w.EndObject();
}
// `from` and `pattern` are always written, even when they are empty strings.
void Put(JsonWriter& w, const GameSaveLayoutExtractor2Regex& v) {
  w.BeginObject();
  w.Member("from", v.From);
  Opt(w, "group", v.Group);
  w.Member("pattern", v.Pattern);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutExtractor2& v) {
  w.BeginObject();
  Opt(w, "regex", v.Regex);
  w.EndObject();
}
void Put(JsonWriter& w, const GameSaveLayoutTrigger1& v) {
  w.BeginObject();
  Opt(w, "exclude", v.Exclude);
  Opt(w, "include", v.Include);
  w.EndObject();
}

// Shared by FromCase and MergeCase. Any error comes from JsonWriter::Finish.
template <typename T>
Result<std::string> EncodeValue(const T& v) {
  JsonWriter w;
  Put(w, v);
  return w.Finish();
}

// ---- the three operations ----

template <typename C>
Result<C> AsCase(const std::string& raw) {
  // Decodes the union's stored text as case C, labelled "union" in errors. A case record starts
  // value-initialized, so members missing from the text stay at their defaults.
  if (raw.empty()) return Fail(EndOfInput());
  auto parsed = RawJson::Parse(raw);
  if (!parsed) return Fail(parsed.error());
  C value{};
  if (Error err = DecodeInto(*parsed, "union", &value)) return Fail(err);
  return value;
}

template <typename C>
Error FromCase(std::string* raw, const C& v) {
  auto encoded = EncodeValue(v);
  if (!encoded) {
    raw->clear();
    return encoded.error();
  }
  *raw = std::move(*encoded);
  return kOk;
}

template <typename C>
Error MergeCase(std::string* raw, const C& v) {
  auto encoded = EncodeValue(v);
  // If encoding fails, the stored text is returned unchanged.
  if (!encoded) return encoded.error();
  // The stored text is the data and the encoded case is the patch. An empty stored text is treated
  // as "{}" by ParseSide.
  auto merged = MergeJson(*raw, *encoded);
  if (!merged) {
    // If the merge fails, the stored text is cleared.
    raw->clear();
    return merged.error();
  }
  *raw = std::move(*merged);
  return kOk;
}

// ---- merging ----

// A decoded JSON value whose numbers keep their literal digits.
struct Node {
  // kLiteral covers numbers, true, false and null, and is also the default kind.
  enum class Kind { kObject, kArray, kString, kLiteral } kind = Kind::kLiteral;
  std::map<std::string, Node> members;  // sorted by name; a repeated name keeps the last value
  std::vector<Node> elements;
  // Literals keep their source spelling, so a number like 1.50 is written back as 1.50 and not
  // reformatted.
  std::string text;  // kString: the decoded text; kLiteral: the number, true, false or null
};

// Builds the tree in one walk over text that has already been validated, so that each byte is
// looked at a bounded number of times whatever the nesting.
class NodeReader {
 public:
  // The reader holds a view into the text, so the text must outlive the reader.
  explicit NodeReader(std::string_view s) : s_(s) {}

  // Expects syntactically valid JSON at the current position and checks no punctuation. ParseSide
  // makes sure of this by validating the text and limiting its nesting, which also bounds the
  // recursion depth here.
  Result<Node> Value() {
    SkipSpace();
    Node n;
    char c = s_[pos_];
    if (c == '{') {
      n.kind = Node::Kind::kObject;
      ++pos_;
      SkipSpace();
      if (s_[pos_] == '}') {
        ++pos_;
        return n;
      }
      while (true) {
        SkipSpace();
        auto name = String();
        if (!name) return Fail(name.error());
        SkipSpace();
        // Steps over the ':' without checking it, which relies on the text having been validated.
        ++pos_;  // ':'
        auto child = Value();
        if (!child) return child;
        n.members.insert_or_assign(std::move(*name), std::move(*child));
        SkipSpace();
        // After a member the next character is ',' or '}'. Both are consumed, and only '}' ends
        // the object.
        if (s_[pos_++] == '}') return n;
      }
    }
    if (c == '[') {
      n.kind = Node::Kind::kArray;
      ++pos_;
      SkipSpace();
      if (s_[pos_] == ']') {
        ++pos_;
        return n;
      }
      while (true) {
        auto child = Value();
        if (!child) return child;
        n.elements.push_back(std::move(*child));
        SkipSpace();
        if (s_[pos_++] == ']') return n;
      }
    }
    if (c == '"') {
      auto text = String();
      if (!text) return Fail(text.error());
      n.kind = Node::Kind::kString;
      n.text = std::move(*text);
      return n;
    }
    // A literal runs up to the next delimiter or whitespace, or to the end of the text for a bare
    // top-level literal.
    size_t end = s_.find_first_of(",]} \t\n\r", pos_);
    if (end == std::string_view::npos) end = s_.size();
    n.text = std::string(s_.substr(pos_, end - pos_));
    pos_ = end;
    return n;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // The decoded text of the string token at the current position.
  Result<std::string> String() {
    // Finds the closing quote by skipping two bytes at each backslash, so an escaped quote does
    // not end the token.
    size_t begin = pos_++;
    while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    // The quoted token, quotes included, is parsed as JSON to unescape it into plain text.
    auto parsed = ParseJson(s_.substr(begin, pos_ - begin));
    if (!parsed) return Fail(parsed.error());
    return parsed->get<std::string>();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The deepest nesting of objects and arrays in `text`, counting only up to `limit` + 1.
int NestingDepth(std::string_view text, int limit) {
  // Counts only brackets outside strings. The loop stops once `deepest` passes `limit`, so with
  // limit 1 the text "[[1]]" returns 2 at the second '['.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// Writes compact JSON with no whitespace. Object members come out in sorted name order, not in
// their input order.
void WriteNode(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      // Iterates the std::map, so for example {"b":1,"a":2} is written as {"a":2,"b":1}.
      for (const auto& [name, child] : n.members) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, name);
        out.push_back(':');
        WriteNode(out, child);
      }
      out.push_back('}');
      return;
    }
    case Node::Kind::kArray: {
      out.push_back('[');
      for (size_t i = 0; i < n.elements.size(); i++) {
        if (i > 0) out.push_back(',');
        WriteNode(out, n.elements[i]);
      }
      out.push_back(']');
      return;
    }
    case Node::Kind::kString:
      AppendJsonString(out, n.text);
      return;
    case Node::Kind::kLiteral:
      // Literal text is appended as it was read, unescaped and unchanged.
      out.append(n.text);
      return;
  }
}

Node MergeNodes(const Node& data, const Node& patch);

// Merges one value from the patch into the matching value from the data. An array takes an object
// patch index by index. In every other case the patch value replaces the data value, and this
// includes an array patch over an array and an object patch over a string.
Node MergeMember(const Node& data, const Node& patch) {
  if (data.kind == Node::Kind::kObject) {
    // An object never gives way to something that is not an object.
    return patch.kind == Node::Kind::kObject ? MergeNodes(data, patch) : data;
  }
  // Here an object patch over an array updates elements by index instead of replacing the array.
  if (data.kind == Node::Kind::kArray && patch.kind == Node::Kind::kObject) return MergeNodes(data, patch);
  return patch;
}

// Merges the patch into the data; only an object patch changes anything. With data
// {"a":1,"b":[1,2]} and patch {"b":{"1":5},"c":true}, the result is {"a":1,"b":[1,5],"c":true}.
Node MergeNodes(const Node& data, const Node& patch) {
  // A top-level patch that is not an object leaves the data unchanged.
  if (patch.kind != Node::Kind::kObject) return data;
  if (data.kind == Node::Kind::kObject) {
    Node out;
    out.kind = Node::Kind::kObject;
    for (const auto& [name, d] : data.members) {
      auto p = patch.members.find(name);
      out.members.emplace(name, p == patch.members.end() ? d : MergeMember(d, p->second));
    }
    // Adds members that appear only in the patch. try_emplace leaves the members merged above in
    // place.
    for (const auto& [name, p] : patch.members) out.members.try_emplace(name, p);  // keeps existing ones
    return out;
  }
  if (data.kind == Node::Kind::kArray) {
    Node out;
    out.kind = Node::Kind::kArray;
    for (size_t i = 0; i < data.elements.size(); i++) {
      // Patch keys are matched against decimal indices without leading zeros, so "01" never
      // matches. Keys beyond the array's length are ignored, which means the array never grows.
      auto p = patch.members.find(std::to_string(i));
      out.elements.push_back(p == patch.members.end() ? data.elements[i] : MergeMember(data.elements[i], p->second));
    }
    return out;
  }
  // A string or literal as data keeps its value even under an object patch.
  return data;
}

// The depth check runs before the full parse, so deeply nested input is rejected before any
// recursive parsing starts.
Result<Node> ParseSide(std::string_view text) {
  // An empty side is treated as an empty object.
  if (text.empty()) text = "{}";
  if (NestingDepth(text, kMaxMergeDepth) > kMaxMergeDepth) return Fail(ErrMergeTooDeep);
  auto raw = RawJson::Parse(text);
  if (!raw) return Fail(raw.error());
  // Reads the tree from RawJson's text, which has already been validated, as NodeReader requires.
  return NodeReader(raw->text()).Value();
}

}  // namespace

// ---- public helpers ----

Error ForEachMemberImpl(const RawJson& raw, std::string_view what,
                        const std::function<Error(const std::string&, const RawJson&)>& fn) {
  // A null record decodes to nothing and leaves every slot as it is. Any other value that is not
  // an object is a type error.
  if (raw.IsNull()) return kOk;
  if (KindOf(raw.text()) != "object") return TypeMismatch(what, "object", raw);
  auto members = raw.Members();
  if (!members) return members.error();
  for (const auto& [name, value] : *members) {
    // Member names are folded to lowercase, so "Include" and "include" both fill the same slot;
    // with both present, the later one wins.
    if (Error err = fn(ToLowerASCII(name), value)) return err;
  }
  return kOk;
}

namespace {
// Reads one scalar by parsing the value and passing it to `get`, which converts it and reports a
// type error. The result is cast to T.
template <typename T, typename Get>
Error ReadScalar(const RawJson& v, std::string_view what, Get get, T* out) {
  // Null succeeds and leaves *out untouched, so a non-optional string stays as it was.
  if (v.IsNull()) return kOk;
  auto parsed = ParseJson(v.text());
  if (!parsed) return parsed.error();
  auto value = get(*parsed, what);
  if (!value) return value.error();
  *out = static_cast<T>(*value);
  return kOk;
}
}  // namespace

Error ReadRawString(const RawJson& v, std::string_view what, std::string* out) {
  return ReadScalar(v, what, JsonString, out);
}
Error ReadRawString(const RawJson& v, std::string_view what, std::optional<std::string>* out) {
  if (v.IsNull()) {
    out->reset();
    return kOk;
  }
  std::string s;
  if (Error err = ReadRawString(v, what, &s)) return err;
  *out = std::move(s);
  return kOk;
}
Error ReadRawBool(const RawJson& v, std::string_view what, std::optional<bool>* out) {
  if (v.IsNull()) {
    out->reset();
    return kOk;
  }
  bool b = false;
  if (Error err = ReadScalar(v, what, JsonBool, &b)) return err;
  *out = b;
  return kOk;
}
Error ReadRawInt(const RawJson& v, std::string_view what, int64_t* out) { return ReadScalar(v, what, JsonInt, out); }
Error ReadRawInt(const RawJson& v, std::string_view what, int* out) {
  // Starts from the current value, so a null input leaves *out unchanged.
  int64_t wide = *out;
  if (Error err = ReadRawInt(v, what, &wide)) return err;
  // Rejects values outside the 32-bit range; for example, 3000000000 gives "integer out of range".
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return Error::Wrap(Sprintf("json: %s: integer out of range", what), {ErrJsonType});
  }
  *out = static_cast<int>(wide);
  return kOk;
}
Error ReadRawInt(const RawJson& v, std::string_view what, std::optional<int>* out) {
  if (v.IsNull()) {
    out->reset();
    return kOk;
  }
  int i = 0;
  if (Error err = ReadRawInt(v, what, &i)) return err;
  *out = i;
  return kOk;
}

// Returned by ParseSide when either side nests deeper than kMaxMergeDepth.
const Error ErrMergeTooDeep = Error::New("json: nested too deeply to merge");

// Each side's error is wrapped with the side it came from, "data" or "patch". The data side is
// parsed first, so when both sides fail only the data error is reported.
Result<std::string> MergeJson(std::string_view data, std::string_view patch) {
  auto d = ParseSide(data);
  if (!d) return Fail(Errorf("error in data JSON: %w", d.error()));
  auto p = ParseSide(patch);
  if (!p) return Fail(Errorf("error in patch JSON: %w", p.error()));
  std::string out;
  WriteNode(out, MergeNodes(*d, *p));
  return out;
}

void Encode(JsonWriter& w, const GameSaveLocationPath& v) {
  w.BeginObject();
  Opt(w, "dir", v.Dir);
  Opt(w, "dirs", v.Dirs);
  Opt(w, "file", v.File);
  Opt(w, "files", v.Files);
  w.EndObject();
}

// `discover` is always written, even when it is default. Every other member is written only when
// present.
void Encode(JsonWriter& w, const GameSaveLayout& v) {
  w.BeginObject();
  Opt(w, "continuity", v.Continuity);
  // Written through the RawUnion overload, so the stored text is emitted as it is.
  w.Key("discover");
  Put(w, v.Discover);
  Opt(w, "ignore", v.Ignore);
  Opt(w, "name", v.Name);
  Opt(w, "payload", v.Payload);
  Opt(w, "trigger", v.Trigger);
  w.EndObject();
}

// Returns the writer's result, including any error from Finish.
Result<std::string> Marshal(const GameSaveLocationPath& v) {
  JsonWriter w;
  Encode(w, v);
  return w.Finish();
}

Result<std::string> Marshal(const GameSaveLayout& v) {
  JsonWriter w;
  Encode(w, v);
  return w.Finish();
}

// The label "save path" appears in errors from the top-level decode, and nested labels build on
// it.
Result<GameSaveLocationPath> DecodeGameSaveLocationPath(std::string_view json) {
  auto raw = RawJson::Parse(json);
  if (!raw) return Fail(raw.error());
  GameSaveLocationPath out;
  if (Error err = DecodeInto(*raw, "save path", &out)) return Fail(err);
  return out;
}

Result<GameSaveLayout> DecodeGameSaveLayout(std::string_view json) {
  auto raw = RawJson::Parse(json);
  if (!raw) return Fail(raw.error());
  GameSaveLayout out;
  if (Error err = DecodeInto(*raw, "save layout", &out)) return Fail(err);
  return out;
}

// Defines the As, From and Merge methods of union U for one case C. All three read or write the
// union's stored text `union_` through AsCase, FromCase and MergeCase.
#define VN_UNION_CASE_IMPL(U, C)                                             \
  Result<C> U::As##C() const { return AsCase<C>(union_); }                 \
  Error U::From##C(const C& v) { return FromCase(&union_, v); }            \
  Error U::Merge##C(const C& v) { return MergeCase(&union_, v); }

// Each line below binds one case type to its union.
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover_3_Files, GameSaveLayoutDiscover3Files0)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover_3_Files, GameSaveLayoutDiscover3Files1)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover_4_Dirs, GameSaveLayoutDiscover4Dirs0)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover_4_Dirs, GameSaveLayoutDiscover4Dirs1)
VN_UNION_CASE_IMPL(GameSaveLayoutClause_2_Files, GameSaveLayoutClause2Files0)
VN_UNION_CASE_IMPL(GameSaveLayoutClause_2_Files, GameSaveLayoutClause2Files1)
VN_UNION_CASE_IMPL(GameSaveLayoutClause_3_Dirs, GameSaveLayoutClause3Dirs0)
VN_UNION_CASE_IMPL(GameSaveLayoutClause_3_Dirs, GameSaveLayoutClause3Dirs1)
VN_UNION_CASE_IMPL(GameSaveLayoutClause_5_SiblingFiles, GameSaveLayoutClause5SiblingFiles0)
VN_UNION_CASE_IMPL(GameSaveLayoutClause_5_SiblingFiles, GameSaveLayoutClause5SiblingFiles1)
VN_UNION_CASE_IMPL(GameSaveLocationPath_Files, GameSaveLocationPathFiles0)
VN_UNION_CASE_IMPL(GameSaveLocationPath_Files, GameSaveLocationPathFiles1)
VN_UNION_CASE_IMPL(GameSaveLocationPath_Dirs, GameSaveLocationPathDirs0)
VN_UNION_CASE_IMPL(GameSaveLocationPath_Dirs, GameSaveLocationPathDirs1)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover, GameSaveLayoutDiscover0)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover, GameSaveLayoutDiscover1)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover, GameSaveLayoutDiscover2)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover, GameSaveLayoutDiscover3)
VN_UNION_CASE_IMPL(GameSaveLayoutDiscover, GameSaveLayoutDiscover4)
VN_UNION_CASE_IMPL(GameSaveLayoutClause, GameSaveLayoutClause0)
VN_UNION_CASE_IMPL(GameSaveLayoutClause, GameSaveLayoutClause1)
VN_UNION_CASE_IMPL(GameSaveLayoutClause, GameSaveLayoutClause2)
VN_UNION_CASE_IMPL(GameSaveLayoutClause, GameSaveLayoutClause3)
VN_UNION_CASE_IMPL(GameSaveLayoutClause, GameSaveLayoutClause4)
VN_UNION_CASE_IMPL(GameSaveLayoutClause, GameSaveLayoutClause5)
VN_UNION_CASE_IMPL(GameSaveLayoutExtractor, GameSaveLayoutExtractor0)
VN_UNION_CASE_IMPL(GameSaveLayoutExtractor, GameSaveLayoutExtractor1)
VN_UNION_CASE_IMPL(GameSaveLayoutExtractor, GameSaveLayoutExtractor2)
VN_UNION_CASE_IMPL(GameSaveLayoutTrigger, GameSaveLayoutTrigger0)
VN_UNION_CASE_IMPL(GameSaveLayoutTrigger, GameSaveLayoutTrigger1)

#undef VN_UNION_CASE_IMPL

}  // namespace vn::openapi
