// Field tables of the backend records and the generic JSON codec over them (module internal).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "openapi/model.h"

namespace vn::openapi::codec {

// Matters only for optional members when writing: kOmitted drops the key when the value is empty,
// while kAlways and kNull both write null. Reading ignores it.
enum class Presence { kAlways, kOmitted, kNull };
// Bit flags that are passed down to container elements and optional contents, so kEmail on a list
// checks each element.
inline constexpr int kPlain = 0;
inline constexpr int kEmail = 1;   // text that must parse as one mail address
inline constexpr int kObject = 2;  // raw JSON that must be an object (or null)

// Ties a JSON key to a member pointer, so one table drives both writing and reading.
template <typename R, typename M>
struct FieldDesc {
  std::string_view key;
  M R::*ptr;
  Presence presence;
  int flags;
};

template <typename R, typename M>
constexpr FieldDesc<R, M> Fd(std::string_view key, M R::*ptr, Presence p = Presence::kAlways, int flags = kPlain) {
  return {key, ptr, p, flags};
}

// Specialised per record with `static constexpr auto fields = std::make_tuple(Fd(...), ...)`.
template <typename T>
struct Schema;

// Any type with a Schema specialization is handled as a JSON object by the record overloads.
template <typename T>
concept Record = requires { Schema<T>::fields; };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Builds the error each reader returns when it finds the wrong JSON kind.
Error TypeError(std::string_view what, std::string_view want, const RawJson& got);

// ---- writing ----

Error WriteValue(JsonWriter& w, const std::string& v, int flags);
Error WriteValue(JsonWriter& w, int64_t v, int flags);
Error WriteValue(JsonWriter& w, int32_t v, int flags);
Error WriteValue(JsonWriter& w, bool v, int flags);
Error WriteValue(JsonWriter& w, const Time& v, int flags);
Error WriteValue(JsonWriter& w, const RawJson& v, int flags);

template <Record R>
Error WriteValue(JsonWriter& w, const R& v, int flags);

// An element error returns at once and leaves the writer unfinished; Encode then discards it.
template <typename T>
Error WriteValue(JsonWriter& w, const std::vector<T>& v, int flags) {
  w.BeginArray();
  for (const auto& e : v) {
    if (Error err = WriteValue(w, e, flags)) return err;
  }
  w.EndArray();
  return {};
}

// An object of names to values; names come out sorted.
template <typename T>
Error WriteValue(JsonWriter& w, const std::map<std::string, T>& v, int flags) {
  w.BeginObject();
  for (const auto& [name, e] : v) {
    w.Key(name);
    if (Error err = WriteValue(w, e, flags)) return err;
  }
  w.EndObject();
  return {};
}

// Non-optional members are always written; presence is looked at only for an empty optional.
template <typename R, typename M>
Error WriteField(JsonWriter& w, const R& rec, const FieldDesc<R, M>& f) {
  const M& v = rec.*(f.ptr);
  if constexpr (IsOptional<M>::value) {
    if (!v) {
      if (f.presence == Presence::kOmitted) return {};
      w.Key(f.key).Null();
      return {};
    }
    w.Key(f.key);
    return WriteValue(w, *v, f.flags);
  } else {
    w.Key(f.key);
    return WriteValue(w, v, f.flags);
  }
}

template <Record R>
Error WriteValue(JsonWriter& w, const R& v, int) {
  w.BeginObject();
  Error err;
  // Folds over the tuple in table order and skips the remaining fields once err is set.
  std::apply([&](const auto&... f) { ((err ? void() : void(err = WriteField(w, v, f))), ...); }, Schema<R>::fields);
  if (err) return err;
  w.EndObject();
  return {};
}

// ---- reading ----

Error ReadValue(const RawJson& v, std::string& out, int flags, std::string_view what);
Error ReadValue(const RawJson& v, int64_t& out, int flags, std::string_view what);
Error ReadValue(const RawJson& v, int32_t& out, int flags, std::string_view what);
Error ReadValue(const RawJson& v, bool& out, int flags, std::string_view what);
Error ReadValue(const RawJson& v, Time& out, int flags, std::string_view what);
Error ReadValue(const RawJson& v, RawJson& out, int flags, std::string_view what);

template <Record R>
Error ReadValue(const RawJson& v, R& out, int flags, std::string_view what);

// JSON null gives an empty vector; element errors are labelled by index, e.g. "value[2]".
template <typename T>
Error ReadValue(const RawJson& v, std::vector<T>& out, int flags, std::string_view what) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  auto elems = v.Elements();
  if (!elems) return TypeError(what, "array", v);
  out.clear();
  out.reserve(elems->size());
  for (size_t i = 0; i < elems->size(); ++i) {
    T e{};
    if (Error err = ReadValue((*elems)[i], e, flags, Sprintf("%s[%d]", what, i))) return err;
    out.push_back(std::move(e));
  }
  return {};
}

template <typename T>
Error ReadValue(const RawJson& v, std::map<std::string, T>& out, int flags, std::string_view what) {
  // Cleared before the null check, unlike the record reader; a repeated name keeps its last value.
  out.clear();
  if (v.IsNull()) return {};
  auto members = v.Members();
  if (!members) return TypeError(what, "object", v);
  for (const auto& [name, value] : *members) {
    T e{};
    if (Error err = ReadValue(value, e, flags, Sprintf("%s[%q]", what, name))) return err;
    out.insert_or_assign(name, std::move(e));
  }
  return {};
}

// Null resets the optional; any other value is read into a fresh T, so out changes only on
// success.
template <typename T>
Error ReadValue(const RawJson& v, std::optional<T>& out, int flags, std::string_view what) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T value{};
  if (Error err = ReadValue(v, value, flags, what)) return err;
  out = std::move(value);
  return {};
}

// A member that is JSON null leaves a plain member as it was, like a missing one.
template <typename R, typename M>
Error ReadField(const RawJson& v, R& rec, const FieldDesc<R, M>& f) {
  if (v.IsNull() && !IsOptional<M>::value) return {};
  // The label restarts at the field name, so an error inside a nested record names only the
  // innermost key.
  return ReadValue(v, rec.*(f.ptr), f.flags, Sprintf("field %q", f.key));
}

// Keys that match no field are skipped, and fields absent from the JSON keep what out held, which
// in Decode is a value-initialized record. A repeated key is read again and the later value wins.
template <Record R>
Error ReadValue(const RawJson& v, R& out, int, std::string_view what) {
  if (v.IsNull()) return {};
  auto members = v.Members();
  if (!members) return TypeError(what, "object", v);
  for (const auto& [key, value] : *members) {
    Error err;
    bool matched = false;
    // An exact key first, then one that differs only in letter case.
    for (bool exact : {true, false}) {
      // For the key "Id" the exact pass finds nothing and the case-folded pass matches field "id";
      // once a field matches, the second pass is not run.
      std::apply(
          [&](const auto&... f) {
            ((matched || !(exact ? f.key == key : EqualFoldASCII(f.key, key))
                  ? void()
                  : void((matched = true, err = ReadField(value, out, f)))),
             ...);
          },
          Schema<R>::fields);
      if (matched) break;
    }
    if (err) return err;
  }
  return {};
}

template <typename T>
Result<std::string> Encode(const T& value) {
  JsonWriter w;
  if (Error err = WriteValue(w, value, kPlain)) return Fail(err);
  return w.Finish();
}

// The root label is "value"; a bad third list element reports "value[2]".
template <typename T>
Result<T> Decode(std::string_view text) {
  auto raw = RawJson::Parse(text);
  if (!raw) return Fail(raw.error());
  T out{};
  if (Error err = ReadValue(*raw, out, kPlain, "value")) return Fail(err);
  return out;
}

}  // namespace vn::openapi::codec
