/*
 * Turns JSON text into nlohmann trees and reads typed values out of them. ParseJson screens the
 * text for depth, replaces invalid UTF-8, runs the library parser and rewrites its exceptions as
 * offset-only syntax errors. The Json* converters check one value's type and range. The Read*
 * functions combine Lookup with a converter through ReadWith or ReadListWith, so a missing or null
 * member reads as absent. Every error names the value it concerns, as in "field \"x\"" or "element
 * 2 of field \"x\"".
 */
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace vn {

using json_internal::kMaxDepth;
using json_internal::SyntaxError;

namespace {

// Integer, unsigned and float values all report as "number". Kinds without a case here fall to
// "value".
std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error TypeError(std::string_view what, std::string_view expected, const nlohmann::json& got) {
  // For example, a string given where an integer is wanted reads "json: field \"n\": expected
  // integer, got string".
  return Error::Wrap(Sprintf("json: %s: expected %s, got %s", what, expected, TypeName(got)), {ErrJsonType});
}

Error RangeError(std::string_view what, std::string_view expected) {
  // Range failures wrap ErrJsonType too, so one check on the sentinel catches both kinds of
  // failure.
  return Error::Wrap(Sprintf("json: %s: %s out of range", what, expected), {ErrJsonType});
}

std::string FieldName(std::string_view key) { return Sprintf("field %q", key); }

// The member value for a reader: nullptr when missing or null.
Result<const nlohmann::json*> Lookup(const nlohmann::json& obj, std::string_view key) {
  // A null object acts as an object without members. Any other non-object fails and names the key
  // being read.
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return Fail(TypeError(Sprintf("reading field %q", key), "object", obj));
  const nlohmann::json* v = FindMember(obj, key);
  // A member that is present with the value null reads the same as a missing one.
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

template <typename T, typename Get>
Result<std::optional<T>> ReadWith(const nlohmann::json& obj, std::string_view key, Get get) {
  auto v = Lookup(obj, key);
  if (!v) return Fail(v.error());
  if (*v == nullptr) return std::optional<T>();
  // The converter gets the quoted field name as `what`, so its errors point at the member.
  auto r = get(**v, FieldName(key));
  if (!r) return Fail(r.error());
  return std::optional<T>(std::move(*r));
}

template <typename T, typename Get>
Result<std::optional<std::vector<T>>> ReadListWith(const nlohmann::json& obj, std::string_view key, Get get) {
  // ReadArray already rejects a member that is not an array, so the loop below only sees arrays.
  auto arr = ReadArray(obj, key);
  if (!arr) return Fail(arr.error());
  if (*arr == nullptr) return std::optional<std::vector<T>>();
  std::vector<T> out;
  out.reserve((*arr)->size());
  size_t i = 0;
  for (const auto& e : **arr) {
    // Elements are counted from 0. The first element that fails ends the read, and no partial list
    // is returned.
    auto r = get(e, Sprintf("element %d of field %q", i, key));
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
    i++;
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

// ---- reading ----

namespace {

// Where the nesting first goes deeper than kMaxDepth, if it does. Only brackets outside strings
// count; a malformed text may be misjudged, but then the parser refuses it anyway.
std::optional<size_t> TooDeepAt(std::string_view s) {
  // Depth counts brackets left open. It can go negative on stray closers; the parser rejects those
  // later.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string and a bracket inside a string is
        // not counted.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With kMaxDepth 512, the 513th unclosed bracket returns its own offset.
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  // The tree itself would hold any depth, but code that walks it recursively would not.
  if (auto at = TooDeepAt(text)) return Fail(SyntaxError(*at, "exceeded max depth"));
  // Invalid UTF-8 in strings reads as U+FFFD (outside strings it is a syntax error either way).
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
      auto [r, n] = DecodeRune(text.substr(i));
      // DecodeRune marks a bad byte with (kRuneError, 1). A correctly encoded U+FFFD comes back
      // with length 3 and is copied as it is.
      if (r == kRuneError && n == 1) {
        AppendRune(fixed, kRuneError);
      } else {
        fixed.append(text.substr(i, n));
      }
      i += n;
    }
    // From here the parser sees the repaired text, so its offsets count repaired bytes, where each
    // replaced byte takes three.
    text = fixed;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the input near the fault ("last read: ..."); keep only the
    // reason so that no document content reaches an error text or a log.
    std::string_view what = e.what();
    std::string_view reason = "invalid input";
    // Keeps the part after the first ": " that follows "parse error", cuts off any "; last read"
    // quote and drops a leading "syntax error ". If the message has no such shape, the reason
    // stays "invalid input".
    if (auto p = what.find("parse error"); p != std::string_view::npos) {
      if (auto c = what.find(": ", p); c != std::string_view::npos) {
        reason = what.substr(c + 2);
        if (auto l = reason.find("; last read"); l != std::string_view::npos) reason = reason.substr(0, l);
        if (reason.starts_with("syntax error ")) reason.remove_prefix(13);
      }
    }
    // The library's byte position counts from 1, so it is moved back to a 0-based offset; 0 stays
    // 0.
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return Fail(SyntaxError(offset, reason));
  } catch (const nlohmann::json::exception&) {
    // Other library exceptions carry no position, so the error has no offset.
    return Fail(Error::Wrap("json: invalid input", {ErrJsonSyntax}));
  }
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over any case variant.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The default nlohmann object keeps its keys sorted by byte order, so among case variants the
    // smallest key wins. For example, looking up "name" with keys "NAME" and "Name" finds "NAME".
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<int64_t> JsonInt(const nlohmann::json& v, std::string_view what) {
  // The parser stores non-negative integers as unsigned, so this branch handles most positive
  // values. Anything above INT64_MAX, such as 9223372036854775808, fails as out of range.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(RangeError(what, "integer"));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats fail even when whole, such as 1.0, because they are not stored as integers.
  return Fail(TypeError(what, "integer", v));
}

Result<uint64_t> JsonUint(const nlohmann::json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Negative integers fail as out of range, not as a wrong type.
    if (i < 0) return Fail(RangeError(what, "unsigned integer"));
    return static_cast<uint64_t>(i);
  }
  return Fail(TypeError(what, "unsigned integer", v));
}

Result<double> JsonDouble(const nlohmann::json& v, std::string_view what) {
  if (!v.is_number()) return Fail(TypeError(what, "number", v));
  // Integer values convert to double here as well. A value that comes out non-finite fails as out
  // of range.
  double d = v.get<double>();
  if (!std::isfinite(d)) return Fail(RangeError(what, "number"));
  return d;
}

Result<bool> JsonBool(const nlohmann::json& v, std::string_view what) {
  if (!v.is_boolean()) return Fail(TypeError(what, "bool", v));
  return v.get<bool>();
}

Result<std::string> JsonString(const nlohmann::json& v, std::string_view what) {
  if (!v.is_string()) return Fail(TypeError(what, "string", v));
  return v.get<std::string>();
}

Result<Time> JsonTime(const nlohmann::json& v, std::string_view what) {
  if (!v.is_string()) return Fail(TypeError(what, "time text", v));
  auto t = ParseTime(v.get_ref<const std::string&>());
  // %w keeps the time parser's error inside the chain while adding the value's name.
  if (!t) return Fail(Errorf("json: %s: %w", what, t.error()));
  return *t;
}

Result<std::optional<int64_t>> ReadInt(const nlohmann::json& obj, std::string_view key) {
  // Each reader below is ReadWith or ReadListWith paired with the converter of the same type.
  return ReadWith<int64_t>(obj, key, JsonInt);
}
Result<std::optional<uint64_t>> ReadUint(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<uint64_t>(obj, key, JsonUint);
}
Result<std::optional<double>> ReadDouble(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<double>(obj, key, JsonDouble);
}
Result<std::optional<bool>> ReadBool(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<bool>(obj, key, JsonBool);
}
Result<std::optional<std::string>> ReadString(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<std::string>(obj, key, JsonString);
}
Result<std::optional<Time>> ReadTime(const nlohmann::json& obj, std::string_view key) {
  return ReadWith<Time>(obj, key, JsonTime);
}

Result<const nlohmann::json*> ReadArray(const nlohmann::json& obj, std::string_view key) {
  auto v = Lookup(obj, key);
  // Errors and the absent case (nullptr) are passed through unchanged.
  if (!v || *v == nullptr) return v;
  if (!(*v)->is_array()) return Fail(TypeError(FieldName(key), "array", **v));
  return v;
}

Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view key) {
  auto v = Lookup(obj, key);
  if (!v || *v == nullptr) return v;
  if (!(*v)->is_object()) return Fail(TypeError(FieldName(key), "object", **v));
  return v;
}

Result<std::optional<std::vector<std::string>>> ReadStringList(const nlohmann::json& obj, std::string_view key) {
  return ReadListWith<std::string>(obj, key, JsonString);
}

Result<std::optional<std::vector<int64_t>>> ReadIntList(const nlohmann::json& obj, std::string_view key) {
  return ReadListWith<int64_t>(obj, key, JsonInt);
}

Error ExpectObject(const nlohmann::json& v, std::string_view what) {
  // A default Error means success, and null counts as an empty record.
  if (v.is_null() || v.is_object()) return Error();
  return TypeError(what, "object", v);
}

}  // namespace vn

