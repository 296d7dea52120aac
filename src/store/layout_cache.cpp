/*
 * Keeps layout bodies in memory under one mutex, keyed by kind and id, and moves them to and from
 * a JSON cache file. Loading decodes the file, rejects a newer schema, rewrites the matcher keys
 * inside the bodies of an older one and saves the result at once. Saving copies the previous file
 * to its backup, then writes all entries atomically. The body upgrade parses each body into a
 * generic tree, rewrites old keys in objects at any depth and re-encodes only when something
 * changed.
 */
#include "store/layout_cache.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "store/files.h"

namespace vn::store {

using openapi::ForEachMember;
using openapi::ReadRawInt;
using openapi::ReadRawString;

namespace {

std::string Field(std::string_view name) { return Sprintf("field %q", name); }

// One object's old matcher keys become the current ones.
bool upgradeMatcherKeys(nlohmann::json& obj) {
  // Example: {"glob":"*.sav"} becomes {"include":"*.sav"}, and {"regex":"a.*"} becomes
  // {"include":"a.*","regex":true}. The regex step runs second, so when both keys are present its
  // text is the one left in include.
  bool changed = false;
  if (auto glob = obj.find("glob"); glob != obj.end() && glob->is_string()) {
    nlohmann::json text = *glob;
    obj.erase(glob);
    obj["include"] = std::move(text);
    changed = true;
  }
  if (auto regex = obj.find("regex"); regex != obj.end() && regex->is_string()) {
    obj["include"] = *regex;
    obj["regex"] = true;
    changed = true;
  }
  // Only string elements of except are kept. One element becomes a plain exclude, and ["a","b"]
  // becomes exclude "(a|b)" with regex set to true. An empty list just drops the key but still
  // counts as a change.
  if (auto except = obj.find("except"); except != obj.end() && except->is_array()) {
    std::vector<std::string> texts;
    for (const auto& e : *except) {
      if (e.is_string()) texts.push_back(e.get<std::string>());
    }
    obj.erase(except);
    changed = true;
    if (texts.size() == 1) {
      obj["exclude"] = texts[0];
    } else if (texts.size() > 1) {
      std::string joined = "(";
      for (size_t i = 0; i < texts.size(); i++) {
        if (i > 0) joined += "|";
        joined += texts[i];
      }
      joined += ")";
      obj["exclude"] = joined;
      obj["regex"] = true;
    }
  }
  return changed;
}

bool upgradeNode(nlohmann::json& v) {
  bool changed = false;
  if (v.is_object()) {
    changed = upgradeMatcherKeys(v);
    // The recursive call comes first in the || so that every member is visited even after a change
    // was already found.
    for (auto& [key, member] : v.items()) changed = upgradeNode(member) || changed;
  } else if (v.is_array()) {
    for (auto& e : v) changed = upgradeNode(e) || changed;
  }
  return changed;
}

// Compact JSON of a generic value the way the rest of our files are written: members sorted,
// every number as a double.
Error WriteGeneric(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {  // std::map order: ascending bytes
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        if (Error err = WriteGeneric(out, member)) return err;
      }
      out.push_back('}');
      return kOk;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out.push_back(',');
        if (Error err = WriteGeneric(out, v[i])) return err;
      }
      out.push_back(']');
      return kOk;
    }
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return kOk;
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return kOk;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers are written through double as well; a value that AppendJsonDouble rejects fails
      // the whole encoding.
      if (!AppendJsonDouble(out, v.get<double>())) return Error::New("json: unsupported value: number out of range");
      return kOk;
    default:
      out.append("null");
      return kOk;
  }
}

Error DecodeEntry(const RawJson& raw, std::string_view what, LayoutCacheEntry* e) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "kind") return ReadRawString(v, Field(name), &e->Kind);
    if (name == "id") return ReadRawInt(v, Field(name), &e->ID);
    // The member's raw text is stored whatever JSON value it holds, so the body round-trips byte
    // for byte.
    if (name == "body") {
      e->Body = v.text();
      return kOk;
    }
    if (name == "cached_at") return ReadRawTime(v, Field(name), &e->CachedAt);
    return kOk;
  });
}

}  // namespace

Result<UpgradedBody> upgradeLayoutBody(std::string_view body) {
  auto value = ParseJson(body);
  if (!value) return Fail(Errorf("upgrade layout body: %w", value.error()));
  // Returning the input when nothing changed keeps untouched bodies out of the re-encoding, which
  // sorts members and reformats numbers.
  if (!upgradeNode(*value)) return UpgradedBody{std::string(body), false};
  std::string out;
  if (Error err = WriteGeneric(out, *value)) return Fail(Errorf("upgrade layout body: re-encode: %w", err));
  return UpgradedBody{std::move(out), true};
}

LayoutCache::LayoutCache(std::string path, std::function<Time()> now) : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Time::Now(); };
}

std::optional<std::string> LayoutCache::Get(const LayoutRef& ref) const {
  std::lock_guard lock(mu_);
  // Only kind and id form the key, so two versions of one layout share a single slot.
  auto it = entries_.find({ref.Kind, ref.ID});
  if (it == entries_.end()) return std::nullopt;
  return it->second.Body;
}

void LayoutCache::Put(const LayoutRef& ref, std::string_view body) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::make_pair(ref.Kind, ref.ID),
                            LayoutCacheEntry{ref.Kind, ref.ID, std::string(body), now_().UTC()});
}

Error LayoutCache::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

Error LayoutCache::saveLocked() {
  if (Error err = rotateBackup(path_)) return Errorf("rotate layout cache backup: %w", err);
  JsonWriter w;
  w.BeginObject().Member("schema_version", kLayoutCacheSchemaVersion).Key("entries").BeginArray();
  Error bad_body;
  for (const auto& [key, e] : entries_) {  // map order: kind, then id
    w.BeginObject().Member("kind", e.Kind).Member("id", e.ID).Key("body");
    // An empty body is never written. The first one found turns the encoding into a failure, which
    // atomicWriteJSON reports as a marshal error. The file stays as it was, but the backup copy
    // has already been made.
    if (e.Body.empty() && !bad_body) bad_body = Errorf("layout %q %d: empty body", e.Kind, e.ID);
    w.Raw(std::string_view(e.Body));
    w.Key("cached_at");
    WriteTime(w, e.CachedAt);
    w.EndObject();
  }
  w.EndArray().EndObject();
  Result<std::string> encoded = bad_body ? Result<std::string>(Fail(bad_body)) : w.Finish();
  if (Error err = atomicWriteJSON(path_, encoded)) return Errorf("write layout cache: %w", err);
  return kOk;
}

Error LayoutCache::load(const std::string& path) {
  std::lock_guard lock(mu_);
  // The path is replaced before reading, so even after a failed load, later saves go to the new
  // path.
  path_ = path;
  auto data = ReadFile(path);
  if (!data) {
    if (Is(data.error(), ENOENT)) {
      entries_.clear();
      return kOk;
    }
    return Errorf("read layout cache: %w", data.error());
  }
  auto env = DecodeCacheFile<LayoutCacheEntry>(*data, "layout cache", DecodeEntry);
  if (!env) return Errorf("parse layout cache: %w", env.error());
  if (env->SchemaVersion > kLayoutCacheSchemaVersion) {
    return Errorf("layout cache schema_version %d not supported (max %d); upgrade the client", env->SchemaVersion,
                  kLayoutCacheSchemaVersion);
  }
  // A file with no schema_version reads as 0, so it counts as old just as schema 1 does.
  const bool old = env->SchemaVersion < kLayoutCacheSchemaVersion;
  if (old) {
    for (auto& e : env->Entries) {
      // A body that cannot be upgraded is kept as it was.
      if (auto up = upgradeLayoutBody(e.Body); up) e.Body = std::move(up->Body);
    }
  }
  entries_.clear();
  for (auto& e : env->Entries) {
    // Entries with no kind or a zero id are dropped; among duplicates, the later one wins.
    if (e.Kind.empty() || e.ID == 0) continue;
    auto key = std::make_pair(e.Kind, e.ID);
    entries_.insert_or_assign(std::move(key), std::move(e));
  }
  // Saving at once writes schema 2, so the bodies are not upgraded again on the next load.
  if (old) (void)saveLocked();  // the backup receives the old file; a failure here changes nothing
  return kOk;
}

}  // namespace vn::store
