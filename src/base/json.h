// JSON that other programs read byte for byte: a compact writer with the escaping rules of Go's
// encoding/json, a raw-value type that keeps a member's text, and strict typed readers over
// nlohmann::json.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace vn {

// Sentinels found through every error the readers return.
extern const Error ErrJsonSyntax;  // "json: syntax error"
extern const Error ErrJsonType;    // "json: wrong type"

// One JSON value kept as text (a save layout, a union member). Default-constructed it is empty
// and written as null.
class RawJson {
 public:
  RawJson() = default;
  // Fails unless `text` is exactly one JSON value (white space around it allowed). Keeps the text.
  static Result<RawJson> Parse(std::string_view text);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  // True for the literal null (white space around it ignored).
  bool IsNull() const;
  // The value with white space between tokens removed; numbers and string escapes stay exactly
  // as spelled. Empty gives "null".
  std::string Compact() const;
  // The value decoded into a tree (empty decodes as null).
  Result<nlohmann::json> Decode() const;
  // The members of an object in input order (keys unescaped), each with its own text.
  Result<std::vector<std::pair<std::string, RawJson>>> Members() const;
  // The elements of an array, each with its own text.
  Result<std::vector<RawJson>> Elements() const;

  friend bool operator==(const RawJson& a, const RawJson& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// True when `text` is one JSON value (white space around it allowed).
bool ValidJson(std::string_view text);
// `text` without white space between tokens; numbers and escapes untouched.
Result<std::string> CompactJson(std::string_view text);

// Appends the JSON string form of `s`: quotes, \" \\ \n \r \t, other control characters as \u00XX,
// < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number the way Go formats a float64: shortest text that reads back exactly, plain
// decimal for 1e-6 <= |f| < 1e21 (and 0), exponent form ("1e+21", "1e-7") otherwise.
// Returns false (appending nothing) for NaN and infinities.
bool AppendJsonDouble(std::string& out, double f);

// Streaming compact writer. Members come out in the order they are written. A value that cannot
// be written (NaN, invalid raw text) writes null and records the first error in `error()`.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts a raw value compacted, with < > & and U+2028/U+2029 inside its strings escaped as the
  // writer does for its own strings. An empty RawJson writes null.
  JsonWriter& Raw(const RawJson& raw);
  // The same for text that is validated here.
  JsonWriter& Raw(std::string_view json);

  // Key then value shorthands.
  JsonWriter& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Member(std::string_view key, const std::string& s) { return Key(key).String(s); }
  JsonWriter& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  template <std::signed_integral T>
  JsonWriter& Member(std::string_view key, T v) {
    return Key(key).Int(v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& Member(std::string_view key, T v) {
    return Key(key).Uint(v);
  }
  JsonWriter& Member(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& Member(std::string_view key, const RawJson& v) { return Key(key).Raw(v); }

  // An array of every element (an empty list writes []); `each(writer, element)` writes one.
  template <typename List, typename Fn>
  JsonWriter& Array(const List& list, Fn each) {
    BeginArray();
    for (const auto& e : list) each(*this, e);
    return EndArray();
  }
  // An absent list writes null, a present one an array (empty: []).
  template <typename T, typename Fn>
  JsonWriter& NullableArray(const std::optional<std::vector<T>>& list, Fn each) {
    if (!list) return Null();
    return Array(*list, each);
  }
  JsonWriter& StringArray(const std::vector<std::string>& list);
  JsonWriter& NullableStringArray(const std::optional<std::vector<std::string>>& list);
  // An object from a map, keys in ascending byte order (std::map with std::string keys already
  // iterates in that order).
  template <typename V, typename Fn>
  JsonWriter& Object(const std::map<std::string, V>& m, Fn each) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      each(*this, v);
    }
    return EndObject();
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  const Error& error() const { return err_; }
  // The text, or the first error.
  Result<std::string> Finish();

 private:
  void Sep();
  void SetError(Error err);

  std::string out_;
  bool need_comma_ = false;
  Error err_;
};

// Keys of any map in ascending byte order, for maps that do not iterate sorted.
template <typename M>
std::vector<std::string> SortedKeys(const M& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.emplace_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---- reading ----

// Parses one JSON document. Errors read "json: syntax error at offset N: <reason>" and never
// carry bytes of the input. Invalid UTF-8 inside strings reads as U+FFFD. Integers keep their
// exact value (int64, or uint64 above the int64 range); numbers with a fraction or an exponent,
// and integers too large for 64 bits, are floats.
Result<nlohmann::json> ParseJson(std::string_view text);

// The member `key` of an object: an exact match first, else one whose name matches ignoring
// ASCII letter case. Nullptr when missing or when `obj` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// Typed access to one value. `what` names it in errors ("field \"x\"", "element 3").
// Errors read "json: <what>: expected integer, got string" and wrap ErrJsonType.
Result<int64_t> JsonInt(const nlohmann::json& v, std::string_view what);
Result<uint64_t> JsonUint(const nlohmann::json& v, std::string_view what);
Result<double> JsonDouble(const nlohmann::json& v, std::string_view what);
Result<bool> JsonBool(const nlohmann::json& v, std::string_view what);
Result<std::string> JsonString(const nlohmann::json& v, std::string_view what);
Result<Time> JsonTime(const nlohmann::json& v, std::string_view what);  // RFC 3339 text

// Strict member readers: a missing member or null reads as absent; a value of another JSON type
// fails (an integer field given "7" or 1.5); unknown members are ignored. `obj` must be an object
// (null counts as an object without members).
Result<std::optional<int64_t>> ReadInt(const nlohmann::json& obj, std::string_view key);
Result<std::optional<uint64_t>> ReadUint(const nlohmann::json& obj, std::string_view key);
Result<std::optional<double>> ReadDouble(const nlohmann::json& obj, std::string_view key);
Result<std::optional<bool>> ReadBool(const nlohmann::json& obj, std::string_view key);
Result<std::optional<std::string>> ReadString(const nlohmann::json& obj, std::string_view key);
Result<std::optional<Time>> ReadTime(const nlohmann::json& obj, std::string_view key);
// Nullptr when missing or null; an error when the member is there with another type.
Result<const nlohmann::json*> ReadArray(const nlohmann::json& obj, std::string_view key);
Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view key);
// Lists of one element type; absent when missing or null.
Result<std::optional<std::vector<std::string>>> ReadStringList(const nlohmann::json& obj, std::string_view key);
Result<std::optional<std::vector<int64_t>>> ReadIntList(const nlohmann::json& obj, std::string_view key);

// Fails unless `v` is an object or null (what a record decodes from).
Error ExpectObject(const nlohmann::json& v, std::string_view what);

}  // namespace vn
