/*
 * Converts the client state document, and the layout and location references inside it, between
 * structs and JSON. Decoding walks each object with ForEachMember, dispatches on the member name
 * and skips names it does not know. Nested references and paths are re-decoded from their raw
 * text. Encoding goes through one JsonWriter: identity fields and references are always written,
 * while empty strings, zero counts and empty lists are omitted. A reference's kind decides which
 * members are written or kept, and an empty kind stands for null in both directions.
 */
#include "store/document.h"

#include "base/format.h"
#include "base/text.h"

namespace vn::store {

// UnknownKind wraps this sentinel with %w, so callers can match it with Is while the message also
// carries the quoted kind.
const Error ErrUnknownRefKind = Error::New("store: unknown ref kind");

using openapi::ForEachMember;
using openapi::ReadRawBool;
using openapi::ReadRawInt;
using openapi::ReadRawString;

namespace {

Error UnknownKind(std::string_view kind) { return Errorf("%w: %q", ErrUnknownRefKind, kind); }

std::string Field(std::string_view name) { return Sprintf("field %q", name); }

// The members of a reference as read, before the kind decides what stays.
struct RefFields {
  std::string kind;
  int64_t id = 0;
  int version = 0;
  std::string uuid;
};

// Reads a reference of either flavour: a layout reference reads version, a location reference
// reads uuid, and the other's key or any unknown key is ignored. A literal null, even with
// whitespace around it, gives an empty optional rather than an error. A parse failure or a wrongly
// typed member is returned as is.
Result<std::optional<RefFields>> DecodeRef(std::string_view data, bool layout) {
  if (TrimSpace(data) == "null") return std::optional<RefFields>();
  auto raw = RawJson::Parse(data);
  if (!raw) return Fail(raw.error());
  RefFields f;
  Error err = ForEachMember(*raw, layout ? "layout ref" : "location ref",
                            [&](const std::string& name, const RawJson& v) -> Error {
                              if (name == "kind") return ReadRawString(v, Field(name), &f.kind);
                              if (name == "id") return ReadRawInt(v, Field(name), &f.id);
                              if (layout && name == "version") return ReadRawInt(v, Field(name), &f.version);
                              if (!layout && name == "uuid") return ReadRawString(v, Field(name), &f.uuid);
                              return kOk;
                            });
  if (err) return Fail(err);
  return std::optional<RefFields>(std::move(f));
}

// Splices an already marshalled reference into w; if marshalling failed, that error is passed up
// and nothing is written.
Error WriteRef(JsonWriter& w, const Result<std::string>& encoded) {
  if (!encoded) return encoded.error();
  w.Raw(std::string_view(*encoded));
  return kOk;
}

}  // namespace

// ---- references ----

Result<std::string> MarshalJSON(const LayoutRef& ref) {
  // The empty reference becomes the literal null, which UnmarshalJSON turns back into an empty
  // reference.
  if (ref.Kind.empty()) return std::string("null");
  JsonWriter w;
  // A proposal drops Version; only canonical references carry it.
  if (ref.Kind == "proposal") {
    w.BeginObject().Member("kind", ref.Kind).Member("id", ref.ID).EndObject();
  } else if (ref.Kind == "canonical") {
    w.BeginObject().Member("kind", ref.Kind).Member("id", ref.ID).Member("version", ref.Version).EndObject();
  } else {
    return Fail(UnknownKind(ref.Kind));
  }
  return w.Finish();
}

Result<std::string> MarshalJSON(const LocationRef& ref) {
  if (ref.Kind.empty()) return std::string("null");
  JsonWriter w;
  // A local reference is written with uuid only, so its ID does not survive a round trip; proposal
  // and canonical references write id and drop UUID.
  if (ref.Kind == "local") {
    w.BeginObject().Member("kind", ref.Kind).Member("uuid", ref.UUID).EndObject();
  } else if (ref.Kind == "proposal" || ref.Kind == "canonical") {
    w.BeginObject().Member("kind", ref.Kind).Member("id", ref.ID).EndObject();
  } else {
    return Fail(UnknownKind(ref.Kind));
  }
  return w.Finish();
}

// *ref is assigned only on success, so a parse error or an unknown kind leaves it as it was. A
// missing or empty kind yields the empty reference even when id or version were present.
Error UnmarshalJSON(std::string_view data, LayoutRef* ref) {
  auto f = DecodeRef(data, true);
  if (!f) return f.error();
  if (!*f || (*f)->kind.empty()) {
    *ref = LayoutRef{};
    return kOk;
  }
  const RefFields& in = **f;
  // A proposal's version is forced to 0 even when the data has one, matching what MarshalJSON
  // writes.
  if (in.kind == "proposal") {
    *ref = LayoutRef{in.kind, in.id, 0};
  } else if (in.kind == "canonical") {
    *ref = LayoutRef{in.kind, in.id, in.version};
  } else {
    return UnknownKind(in.kind);
  }
  return kOk;
}

Error UnmarshalJSON(std::string_view data, LocationRef* ref) {
  auto f = DecodeRef(data, false);
  if (!f) return f.error();
  if (!*f || (*f)->kind.empty()) {
    *ref = LocationRef{};
    return kOk;
  }
  const RefFields& in = **f;
  // Kind decides what survives: local keeps uuid with id 0, the others keep id with an empty uuid.
  if (in.kind == "local") {
    *ref = LocationRef{in.kind, 0, in.uuid};
  } else if (in.kind == "proposal" || in.kind == "canonical") {
    *ref = LocationRef{in.kind, in.id, ""};
  } else {
    return UnknownKind(in.kind);
  }
  return kOk;
}

// Adds an offset_seconds comparison on top of operator==.
bool SameTime(const Time& a, const Time& b) { return a == b && a.offset_seconds == b.offset_seconds; }

// Two absent times are equal, one absent and one present are not, and only two present values
// reach the Time overload.
bool SameTime(const std::optional<Time>& a, const std::optional<Time>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameTime(*a, *b);
}

// ---- shared readers and writers ----

void WriteTime(JsonWriter& w, const Time& t) { w.String(FormatFileTime(t)); }

// A JSON null is accepted and leaves *out untouched. A string that fails ParseTime is reported as
// "json: <what>:" followed by the parse error. *out is written only on success.
Error ReadRawTime(const RawJson& v, std::string_view what, Time* out) {
  if (v.IsNull()) return kOk;
  std::string text;
  if (Error err = ReadRawString(v, what, &text)) return err;
  auto t = ParseTime(text);
  if (!t) return Errorf("json: %s: %w", what, t.error());
  *out = *t;
  return kOk;
}

// Unlike the Time overload, a null here clears the optional; otherwise this reuses that reader and
// assigns only after it succeeds.
Error ReadRawTime(const RawJson& v, std::string_view what, std::optional<Time>* out) {
  if (v.IsNull()) {
    out->reset();
    return kOk;
  }
  Time t;
  if (Error err = ReadRawTime(v, what, &t)) return err;
  *out = t;
  return kOk;
}

// Adapts the single-value readers to the element callback ReadRawList expects; the int version
// below does the same.
Error ReadRawStringList(const RawJson& raw, std::string_view what, std::optional<std::vector<std::string>>* out) {
  return ReadRawList(raw, what, out, [](const RawJson& e, std::string_view w, std::string* s) {
    return ReadRawString(e, w, s);
  });
}

Error ReadRawIntList(const RawJson& raw, std::string_view what, std::optional<std::vector<int64_t>>* out) {
  return ReadRawList(raw, what, out, [](const RawJson& e, std::string_view w, int64_t* i) {
    return ReadRawInt(e, w, i);
  });
}

// The two references are decoded from the member's raw text through UnmarshalJSON, so a null or
// kind-less reference becomes empty and an unknown kind fails the whole game.
Error DecodeMonitoredGame(const RawJson& raw, std::string_view what, MonitoredGame* g) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "id") return ReadRawString(v, Field(name), &g->ID);
    if (name == "game_id") return ReadRawInt(v, Field(name), &g->GameID);
    if (name == "game_name") return ReadRawString(v, Field(name), &g->GameName);
    if (name == "debounce_seconds") return ReadRawInt(v, Field(name), &g->DebounceSeconds);
    if (name == "monitored_location_id") return UnmarshalJSON(v.text(), &g->MonitoredLocationID);
    if (name == "monitored_path") return ReadRawString(v, Field(name), &g->MonitoredPath);
    if (name == "layout_ref") return UnmarshalJSON(v.text(), &g->LayoutRef);
    if (name == "status") return ReadRawString(v, Field(name), &g->Status);
    if (name == "expansion_overrides") {
      // A null clears the overrides; a non-object is an error wrapping ErrJsonType.
      if (v.IsNull()) {
        g->ExpansionOverrides.reset();
        return kOk;
      }
      std::map<std::string, std::vector<std::string>> m;
      auto members = v.Members();
      if (!members) return Error::Wrap("json: field \"expansion_overrides\": expected object", {ErrJsonType});
      // Each value must be a list of strings, and a null list is stored as an empty one.
      // insert_or_assign lets a repeated key replace the earlier list. Errors inside a list name
      // the field, not the key.
      for (const auto& [key, list] : *members) {
        std::optional<std::vector<std::string>> values;
        if (Error e = ReadRawStringList(list, Field(name), &values)) return e;
        m.insert_or_assign(key, values.value_or(std::vector<std::string>{}));
      }
      g->ExpansionOverrides = std::move(m);
      return kOk;
    }
    return kOk;
  });
}

Error DecodeLocalLocation(const RawJson& raw, std::string_view what, LocalLocation* loc) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "id") return ReadRawString(v, Field(name), &loc->ID);
    if (name == "game_id") return ReadRawInt(v, Field(name), &loc->GameID);
    // The path is handed as raw text to the openapi decoder, and loc->Path is replaced only if it
    // decodes.
    if (name == "path") {
      auto path = openapi::DecodeGameSaveLocationPath(v.text());
      if (!path) return path.error();
      loc->Path = std::move(*path);
      return kOk;
    }
    if (name == "platform") return ReadRawStringList(v, Field(name), &loc->Platform);
    if (name == "debounce_seconds") return ReadRawInt(v, Field(name), &loc->DebounceSeconds);
    if (name == "compatible_layout_ids") return ReadRawIntList(v, Field(name), &loc->CompatibleLayoutIDs);
    return kOk;
  });
}

Error DecodeLastCheckedTime(const RawJson& raw, std::string_view what, LastCheckedTime* t) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "game_id") return ReadRawInt(v, Field(name), &t->GameID);
    if (name == "save_id") return ReadRawString(v, Field(name), &t->SaveID);
    // A null last_check_time leaves the field at its default.
    if (name == "last_check_time") return ReadRawTime(v, Field(name), &t->LastCheckTime);
    return kOk;
  });
}

Error DecodeAuthSessionState(const RawJson& raw, std::string_view what, AuthSessionState* a) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "user_email") return ReadRawString(v, Field(name), &a->UserEmail);
    return kOk;
  });
}

Error DecodeCache(const RawJson& raw, std::string_view what, Cache* c) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "last_checked_times") return ReadRawList(v, Field(name), &c->LastCheckedTimes, DecodeLastCheckedTime);
    return kOk;
  });
}

// Members are walked and discarded; no preference is kept, and MarshalDocument always writes an
// empty object back.
Error DecodeUIPreferences(const RawJson& raw, std::string_view what) {
  return ForEachMember(raw, what, [](const std::string&, const RawJson&) { return kOk; });
}

// id and game_id are always written. Other strings, a zero debounce and absent or empty overrides
// are omitted, so an empty override map reads back as absent. Both references are always keyed, as
// null when their kind is empty, and an unknown kind fails the encode.
Error EncodeMonitoredGame(JsonWriter& w, const MonitoredGame& g) {
  w.BeginObject();
  w.Member("id", g.ID);
  w.Member("game_id", g.GameID);
  if (!g.GameName.empty()) w.Member("game_name", g.GameName);
  if (g.DebounceSeconds != 0) w.Member("debounce_seconds", g.DebounceSeconds);
  w.Key("monitored_location_id");
  if (Error err = WriteRef(w, MarshalJSON(g.MonitoredLocationID))) return err;
  if (!g.MonitoredPath.empty()) w.Member("monitored_path", g.MonitoredPath);
  w.Key("layout_ref");
  if (Error err = WriteRef(w, MarshalJSON(g.LayoutRef))) return err;
  if (!g.Status.empty()) w.Member("status", g.Status);
  if (g.ExpansionOverrides && !g.ExpansionOverrides->empty()) {
    w.Key("expansion_overrides");
    w.Object(*g.ExpansionOverrides, [](JsonWriter& jw, const std::vector<std::string>& v) { jw.StringArray(v); });
  }
  w.EndObject();
  return kOk;
}

// Writes the location's members without an enclosing object, so the caller decides what precedes
// them. path and compatible_layout_ids are always present, the latter as null when absent;
// platform and debounce_seconds appear only when non-empty or nonzero.
Error WriteLocalLocationFields(JsonWriter& w, const LocalLocation& loc) {
  w.Key("path");
  openapi::Encode(w, loc.Path);
  if (loc.Platform && !loc.Platform->empty()) {
    w.Key("platform");
    w.StringArray(*loc.Platform);
  }
  if (loc.DebounceSeconds != 0) w.Member("debounce_seconds", loc.DebounceSeconds);
  w.Key("compatible_layout_ids");
  w.NullableArray(loc.CompatibleLayoutIDs, [](JsonWriter& jw, int64_t id) { jw.Int(id); });
  return kOk;
}

Error EncodeLocalLocation(JsonWriter& w, const LocalLocation& loc) {
  w.BeginObject();
  w.Member("id", loc.ID);
  w.Member("game_id", loc.GameID);
  if (Error err = WriteLocalLocationFields(w, loc)) return err;
  w.EndObject();
  return kOk;
}

// The time is always written, even a default one, since nothing here tests for presence.
void EncodeLastCheckedTime(JsonWriter& w, const LastCheckedTime& t) {
  w.BeginObject();
  w.Member("game_id", t.GameID);
  w.Member("save_id", t.SaveID);
  w.Key("last_check_time");
  WriteTime(w, t.LastCheckTime);
  w.EndObject();
}

// ---- the document ----

Result<std::string> MarshalDocument(const ClientStateDocument& doc) {
  // Absent lists are written as null and present but empty ones as [], so UnmarshalDocument can
  // tell them apart. An encoding error returns before Finish, so no partial text escapes.
  JsonWriter w;
  w.BeginObject();
  w.Member("schema_version", doc.SchemaVersion);
  w.Key("monitored_games");
  if (!doc.MonitoredGames) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& g : *doc.MonitoredGames) {
      if (Error err = EncodeMonitoredGame(w, g)) return Fail(err);
    }
    w.EndArray();
  }
  w.Key("local_locations");
  if (!doc.LocalLocations) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& loc : *doc.LocalLocations) {
      if (Error err = EncodeLocalLocation(w, loc)) return Fail(err);
    }
    w.EndArray();
  }
  // The struct holds no UI preferences, so an empty object is written.
  w.Key("ui_preferences").BeginObject().EndObject();
  w.Key("auth_session_state").BeginObject();
  if (!doc.AuthSessionState.UserEmail.empty()) w.Member("user_email", doc.AuthSessionState.UserEmail);
  w.EndObject();
  w.Key("cache").BeginObject().Key("last_checked_times");
  w.NullableArray(doc.Cache.LastCheckedTimes, EncodeLastCheckedTime);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

// Members may come in any order and unknown ones are ignored. Missing members keep
// ClientStateDocument's defaults, and schema_version is read but not checked here.
Result<ClientStateDocument> UnmarshalDocument(std::string_view data) {
  auto raw = RawJson::Parse(data);
  if (!raw) return Fail(raw.error());
  ClientStateDocument doc;
  Error err = ForEachMember(*raw, "state document", [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "schema_version") return ReadRawInt(v, Field(name), &doc.SchemaVersion);
    if (name == "monitored_games") return ReadRawList(v, Field(name), &doc.MonitoredGames, DecodeMonitoredGame);
    if (name == "local_locations") return ReadRawList(v, Field(name), &doc.LocalLocations, DecodeLocalLocation);
    if (name == "ui_preferences") return DecodeUIPreferences(v, Field(name));
    if (name == "auth_session_state") return DecodeAuthSessionState(v, Field(name), &doc.AuthSessionState);
    if (name == "cache") return DecodeCache(v, Field(name), &doc.Cache);
    return kOk;
  });
  if (err) return Fail(err);
  return doc;
}

}  // namespace vn::store
