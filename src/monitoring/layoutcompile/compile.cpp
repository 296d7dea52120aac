/*
 * Compiles a decoded save layout object into a Plan made of discovery, payload includes and
 * excludes, trigger selection, and name and continuity extractors, checking each member's type and
 * refusing with a message that names the faulty key. Compile runs the steps in a fixed order.
 * Ignore clauses become the payload excludes and are appended to an explicit trigger's excludes,
 * while an absent or "same_as_payload" trigger copies the payload selection. Missing extractors
 * take defaults picked by discovery kind, three unworkable combinations are refused, and every
 * clause list is then sorted into a canonical order so that equivalent documents compile to equal
 * plans.
 */
#include "monitoring/layoutcompile/compile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace vn::layoutcompile {
namespace {

using nlohmann::json;

// The kind of a value as shown by the "type %T" messages.
std::string_view TypeName(const json& v) {
  // All three numeric storage kinds report as "number" and arrays as "list", so messages do not
  // depend on how the parser stored a number.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "list";
    case json::value_t::object: return "object";
    default: return "unknown";
  }
}

// The member `key` when it exists, whatever its value.
const json* Find(const json& object, std::string_view key) {
  // On a value that is not an object, nlohmann's find yields end, so the result is null rather
  // than an error.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` when it exists and is not null.
const json* FindSet(const json& object, std::string_view key) {
  const json* v = Find(object, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// An absent member and an explicit null are treated alike, which is how optional clause lists and
// triggers are read.
bool IsNull(const json* v) { return v == nullptr || v->is_null(); }

// Matcher fields plus the recursive flag, which the plans keep beside the Matcher rather than
// inside it; AsMatcher drops Recursive.
struct CompiledMatcher {
  std::string Lang;
  std::string Include;
  std::string Exclude;
  bool Recursive = false;

  layoutcompile::Matcher AsMatcher() const { return {Lang, Include, Exclude}; }
};

// A bare string is a glob include with no exclude and no recursion; an object may set any subset
// of the four keys and refuses any other key. Example: {"include":"^s\\d","regex":true} gives Lang
// regex and Include ^s\\d.
Result<CompiledMatcher> compileMatcher(const json& v) {
  if (v.is_string()) return CompiledMatcher{"glob", v.get<std::string>(), "", false};
  if (!v.is_object()) return Fail(Errorf("unsupported matcher type %s", TypeName(v)));
  CompiledMatcher m{"glob", "", "", false};
  // Keys are checked as they are iterated, so the first bad key in the object's iteration order
  // decides the message.
  for (const auto& [key, value] : v.items()) {
    if (key == "regex") {
      if (!value.is_boolean()) return Fail(Error::New("regex must be bool"));
      // regex:false leaves the glob default, so it is accepted but changes nothing.
      if (value.get<bool>()) m.Lang = "regex";
    } else if (key == "include") {
      if (!value.is_string()) return Fail(Error::New("include must be string"));
      m.Include = value.get<std::string>();
    } else if (key == "exclude") {
      if (!value.is_string()) return Fail(Error::New("exclude must be string"));
      m.Exclude = value.get<std::string>();
    } else if (key == "recursive") {
      if (!value.is_boolean()) return Fail(Error::New("recursive must be bool"));
      m.Recursive = value.get<bool>();
    } else {
      return Fail(Errorf("unsupported matcher key %q", key));
    }
  }
  return m;
}

// A null pointer (no discover key) and a JSON null both reach the final refusal and report as type
// null.
Result<DiscoveryPlan> compileDiscovery(const json* v) {
  if (v != nullptr && v->is_string()) {
    if (v->get_ref<const std::string&>() == "singleton") return DiscoveryPlan{.Kind = "singleton"};
    return Fail(Errorf("layoutcompile: unsupported discovery string %q", v->get_ref<const std::string&>()));
  }
  if (v != nullptr && v->is_object()) {
    // The single key picks the kind: file and dir take a path string, files and dirs take a
    // matcher; {"file":"a","dir":"b"} is refused here before either value is read.
    if (v->size() != 1) return Fail(Error::New("layoutcompile: discovery object must have exactly one key"));
    const std::string& key = v->begin().key();
    const json& value = v->begin().value();
    if (key == "file" || key == "dir") {
      if (!value.is_string()) return Fail(Errorf("layoutcompile: discover.%s must be string", key));
      // The path is stored as written, without normalizing segments such as "./" or "..".
      return DiscoveryPlan{.Kind = key, .Path = value.get<std::string>()};
    }
    if (key == "files" || key == "dirs") {
      auto m = compileMatcher(value);
      if (!m) return Fail(Errorf("layoutcompile: discover.%s: %w", key, m.error()));
      return DiscoveryPlan{.Kind = key, .Matcher = m->AsMatcher(), .Recursive = m->Recursive};
    }
    return Fail(Errorf("layoutcompile: unsupported discovery key %q", key));
  }
  return Fail(Errorf("layoutcompile: unsupported discovery type %s", v == nullptr ? "null" : TypeName(*v)));
}

// The whole list is refused at the first non-string item, whose zero-based index is named in the
// message.
Result<std::vector<std::string>> asStringSlice(const json& v) {
  if (!v.is_array()) return Fail(Error::New("must be array"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return Fail(Errorf("item %d must be string", i));
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

// Numbers outside the signed 64-bit range become the most negative value, so that they count as
// negative like any other impossible group.
Result<int64_t> asInt(const json& v) {
  constexpr int64_t kOutOfRange = std::numeric_limits<int64_t>::min();
  // nlohmann reports unsigned values as integers too, so they are excluded here and range-checked
  // in the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Example: 18446744073709551615 exceeds the int64 maximum and becomes the int64 minimum.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kOutOfRange : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Fractions truncate toward zero: 2.7 gives 2, -1.5 gives -1, -0.5 gives 0.
    const double whole = std::trunc(v.get<double>());
    // The bounds are -2^63 and 2^63 as doubles; NaN, infinity or 1e19 fall outside and map to the
    // minimum, so the cast below only sees representable values.
    if (std::isnan(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return kOutOfRange;
    return static_cast<int64_t>(whole);
  }
  if (v.is_string()) {
    // Strings count only when ParseInt accepts them; the tests show "+4" and "-3" accepted while
    // "1.5" and "two" fall through to the error.
    if (auto n = ParseInt(v.get_ref<const std::string&>())) return *n;
  }
  return Fail(Error::New("must be integer"));
}

// optional and platform are modifiers read first; every other key counts toward the single clause
// key, so {"optional":true} alone and {"named":"a","files":"*"} both fail the count.
Result<ClausePlan> compileClauseObject(const json& v) {
  ClausePlan c;
  if (const json* optional = Find(v, "optional")) {
    if (!optional->is_boolean()) return Fail(Error::New("optional must be bool"));
    c.Optional = optional->get<bool>();
  }
  if (const json* platform = Find(v, "platform")) {
    auto names = asStringSlice(*platform);
    if (!names) return Fail(Errorf("platform: %w", names.error()));
    c.Platform = std::move(*names);
    // Sorting makes the same platform set in any order yield equal clauses and equal canonical
    // keys; the names themselves are not checked.
    std::sort(c.Platform.begin(), c.Platform.end());
  }
  const std::string* clause_key = nullptr;
  const json* clause_value = nullptr;
  size_t count = 0;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "optional" || it.key() == "platform") continue;
    ++count;
    clause_key = &it.key();
    clause_value = &it.value();
  }
  if (count != 1) return Fail(Error::New("expected exactly one clause key"));
  const std::string& key = *clause_key;
  if (key == "named") {
    if (!clause_value->is_string()) return Fail(Error::New("named must be string"));
    c.Kind = key;
    c.Name = clause_value->get<std::string>();
    return c;
  }
  // These four kinds take a matcher in its string or object form; a matcher error is passed on
  // without a prefix of its own.
  if (key == "files" || key == "dirs" || key == "sibling_files" || key == "sibling_files_same_stem") {
    auto m = compileMatcher(*clause_value);
    if (!m) return Fail(m.error());
    c.Kind = key;
    c.Matcher = m->AsMatcher();
    c.Recursive = m->Recursive;
    return c;
  }
  return Fail(Errorf("unsupported clause key %q", key));
}

// Only "subtree" is a valid scalar; "self" gets its own message that points to subtree.
Result<ClausePlan> compileClause(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "subtree") return ClausePlan{.Kind = "subtree"};
    if (s == "self") return Fail(Error::New("layoutcompile: self clause is not allowed; use subtree"));
    return Fail(Errorf("layoutcompile: unsupported scalar clause %q", s));
  }
  if (v.is_object()) return compileClauseObject(v);
  return Fail(Errorf("layoutcompile: unsupported clause type %s", TypeName(v)));
}

// Each item compiles in order and the first failure stops the list, wrapped with its index, e.g.
// clause[1].
Result<std::vector<ClausePlan>> compileClauseList(const json* v) {
  if (IsNull(v)) return std::vector<ClausePlan>{};
  if (!v->is_array()) return Fail(Error::New("layoutcompile: clause list must be []any"));
  std::vector<ClausePlan> out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    auto c = compileClause((*v)[i]);
    if (!c) return Fail(Errorf("layoutcompile: clause[%d]: %w", i, c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// Only the two sibling kinds make this false; every other kind compileClause produces counts as
// looking inside the entry.
bool hasWithinEntryInclude(const std::vector<ClausePlan>& includes) {
  return std::any_of(includes.begin(), includes.end(), [](const ClausePlan& c) {
    return c.Kind == "files" || c.Kind == "dirs" || c.Kind == "named" || c.Kind == "subtree";
  });
}

std::vector<ClausePlan> defaultPayloadIncludes() { return {ClausePlan{.Kind = "subtree"}}; }

// File-like discoveries name by stem, singleton by the constant "main", and dir, dirs or any other
// kind by base name.
ExtractorPlan defaultNameForDiscovery(std::string_view kind) {
  if (kind == "file" || kind == "files") return {.Kind = "stem"};
  if (kind == "singleton") return {.Kind = "constant", .Value = "main"};
  return {.Kind = "basename"};
}

// Every non-singleton kind defaults to the normalized relative path, which checkCompatibility
// accepts for all of them.
ExtractorPlan defaultContinuityForDiscovery(std::string_view kind) {
  if (kind == "singleton") return {.Kind = "constant", .Value = "main"};
  return {.Kind = "normalized_relative_path"};
}

// key is used only in messages. String forms are stem, basename, relpath (stored as
// normalized_relative_path) and constant:<value>; the object form needs a regex object with a
// string pattern and takes optional from and group.
Result<ExtractorPlan> compileExtractor(std::string_view key, const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "stem") return ExtractorPlan{.Kind = "stem"};
    if (s == "basename") return ExtractorPlan{.Kind = "basename"};
    if (s == "relpath") return ExtractorPlan{.Kind = "normalized_relative_path"};
    constexpr std::string_view kConstant = "constant:";
    // Example: "constant:slot" gives Value "slot", and "constant:" gives an empty Value.
    if (s.starts_with(kConstant)) return ExtractorPlan{.Kind = "constant", .Value = s.substr(kConstant.size())};
    return Fail(Errorf("unsupported %s extractor %q", key, s));
  }
  if (v.is_object()) {
    // Keys beside regex, and keys other than pattern, from and group inside it, are ignored.
    const json* regex = Find(v, "regex");
    if (regex == nullptr) return Fail(Errorf("%s object must contain regex", key));
    if (!regex->is_object()) return Fail(Error::New("regex extractor must be object"));
    // from defaults to basename, which keeps a regex continuity usable with a singleton discovery.
    ExtractorPlan e{.Kind = "regex_capture", .From = "basename"};
    const json* pattern = Find(*regex, "pattern");
    if (pattern == nullptr) return Fail(Error::New("regex.pattern is required"));
    if (!pattern->is_string()) return Fail(Error::New("regex.pattern must be string"));
    e.Pattern = pattern->get<std::string>();
    if (const json* from = Find(*regex, "from")) {
      if (!from->is_string()) return Fail(Error::New("regex.from must be string"));
      e.From = from->get<std::string>();
    }
    if (const json* group = Find(*regex, "group")) {
      // group takes asInt's loose reading, so "2" and 2.7 both give 2 and out-of-range numbers
      // become the int64 minimum.
      auto n = asInt(*group);
      if (!n) return Fail(Errorf("regex.group: %w", n.error()));
      e.Group = *n;
    }
    return e;
  }
  return Fail(Errorf("unsupported extractor type %s", TypeName(v)));
}

// FromPayload records that the selection was copied from the payload rather than written as a
// trigger object.
struct CompiledTrigger {
  SelectionPlan Selection;
  bool FromPayload = false;
};

CompiledTrigger triggerFromPayload(const std::vector<ClausePlan>& includes, const std::vector<ClausePlan>& excludes) {
  return {SelectionPlan{includes, excludes}, true};
}

// An object trigger compiles its own include and exclude lists and ignores its other keys; a
// missing include gives no trigger includes, and no subtree is added.
Result<CompiledTrigger> compileTrigger(const json* v, const std::vector<ClausePlan>& payloadIncludes,
                                       const std::vector<ClausePlan>& payloadExcludes,
                                       const std::vector<ClausePlan>& ignore) {
  if (IsNull(v) || (v->is_string() && v->get_ref<const std::string&>() == "same_as_payload")) {
    return triggerFromPayload(payloadIncludes, payloadExcludes);
  }
  if (v->is_string()) {
    return Fail(Errorf("layoutcompile: unsupported trigger string %q", v->get_ref<const std::string&>()));
  }
  if (!v->is_object()) return Fail(Error::New("layoutcompile: trigger must be string or object"));
  auto includes = compileClauseList(Find(*v, "include"));
  if (!includes) return Fail(Errorf("layoutcompile: trigger.include: %w", includes.error()));
  auto excludes = compileClauseList(Find(*v, "exclude"));
  if (!excludes) return Fail(Errorf("layoutcompile: trigger.exclude: %w", excludes.error()));
  // Ignored paths are kept out of an explicit trigger as well; the lists are sorted later, so
  // appending at the end fixes no position.
  excludes->insert(excludes->end(), ignore.begin(), ignore.end());
  return CompiledTrigger{SelectionPlan{std::move(*includes), std::move(*excludes)}, false};
}

// Fields are joined with "|", kind first, so sorting by this key groups clauses by kind and then
// orders them by name, matcher, flags and platforms.
std::string clauseKey(const ClausePlan& c) {
  std::string platforms;
  for (size_t i = 0; i < c.Platform.size(); ++i) {
    if (i > 0) platforms += ',';
    platforms += c.Platform[i];
  }
  // Example: {"files":"*.sav"} keys as files||glob|*.sav||false|false| with an empty platform
  // field.
  return Sprintf("%s|%s|%s|%s|%s|%s|%s|%s", c.Kind, c.Name, c.Matcher.Lang, c.Matcher.Include, c.Matcher.Exclude,
                 c.Recursive ? "true" : "false", c.Optional ? "true" : "false", platforms);
}

// Platforms are sorted before the keys are built so the key ignores their order; the stable sort
// keeps clauses with equal keys in input order, and the sorted clauses are moved back into the
// same vector.
void canonicalizeClauses(std::vector<ClausePlan>& clauses) {
  for (auto& c : clauses) std::sort(c.Platform.begin(), c.Platform.end());
  std::vector<std::pair<std::string, ClausePlan>> keyed;
  keyed.reserve(clauses.size());
  for (auto& c : clauses) keyed.emplace_back(clauseKey(c), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) clauses[i] = std::move(keyed[i].second);
}

// A trigger copied from the payload is sorted the same way, so it stays equal to the payload
// lists.
void canonicalizePlan(Plan& plan) {
  canonicalizeClauses(plan.Payload.Includes);
  canonicalizeClauses(plan.Payload.Excludes);
  canonicalizeClauses(plan.Trigger.Includes);
  canonicalizeClauses(plan.Trigger.Excludes);
}

// Combinations that compile but cannot work at run time.
Error checkCompatibility(const DiscoveryPlan& discovery, const ExtractorPlan& continuity) {
  // A singleton has no relative path, so neither the relpath extractor nor a regex reading from
  // relpath can give it an id.
  if (discovery.Kind == "singleton" && continuity.Kind == "normalized_relative_path") {
    return Errorf(
        "layoutcompile: continuity %q is incompatible with discover: singleton (singleton has no relpath; use "
        "constant:<value>, basename, or stem)",
        "relpath");
  }
  if (discovery.Kind == "singleton" && continuity.Kind == "regex_capture" && continuity.From == "relpath") {
    return Errorf(
        "layoutcompile: continuity regex.from=%q is incompatible with discover: singleton (singleton has no relpath; "
        "use basename or stem)",
        "relpath");
  }
  // A constant is accepted for singleton, file and dir, which discover one entry, but refused
  // where many entries would share it.
  if (continuity.Kind == "constant" && (discovery.Kind == "files" || discovery.Kind == "dirs")) {
    return Errorf(
        "layoutcompile: continuity constant:%q is incompatible with discover: %s (every entry would collide; use "
        "relpath, basename, stem, or a regex)",
        continuity.Value, discovery.Kind);
  }
  // The empty Error counts as false in Compile's check.
  return {};
}

}  // namespace

// Later steps read earlier results: the discovery kind picks the default extractors and drives the
// compatibility check, and the finished payload lists feed the trigger.
Result<Plan> Compile(const json& saveLayout) {
  // is_discarded covers the value nlohmann's parse returns for invalid input when exceptions are
  // off; it is refused like null.
  if (saveLayout.is_null() || saveLayout.is_discarded()) return Fail(Error::New("layoutcompile: save_layout is nil"));
  if (!saveLayout.is_object()) return Fail(Error::New("layoutcompile: save_layout must be an object"));
  // alias is refused even when its value is null, since Find ignores the value.
  if (Find(saveLayout, "alias") != nullptr) return Fail(Error::New("layoutcompile: alias key is not allowed"));

  Plan plan;
  // discover is read with Find, so an explicit null reaches compileDiscovery and is refused as
  // type null.
  auto discovery = compileDiscovery(Find(saveLayout, "discover"));
  if (!discovery) return Fail(discovery.error());
  plan.Discovery = std::move(*discovery);

  // payload uses FindSet, so null gives the default single subtree include.
  if (const json* payload = FindSet(saveLayout, "payload")) {
    auto includes = compileClauseList(payload);
    if (!includes) return Fail(includes.error());
    plan.Payload.Includes = std::move(*includes);
    // Sibling clauses alone would capture the files beside the entry but not the entry itself.
    if (!hasWithinEntryInclude(plan.Payload.Includes)) plan.Payload.Includes.push_back(ClausePlan{.Kind = "subtree"});
  } else {
    plan.Payload.Includes = defaultPayloadIncludes();
  }

  auto ignore = compileClauseList(FindSet(saveLayout, "ignore"));
  if (!ignore) return Fail(ignore.error());
  // Copied, not moved, because the ignore list also goes to the trigger.
  plan.Payload.Excludes = *ignore;

  // The trigger receives the payload lists before canonical sorting; both are sorted afterwards in
  // the same way.
  auto trigger = compileTrigger(FindSet(saveLayout, "trigger"), plan.Payload.Includes, plan.Payload.Excludes, *ignore);
  if (!trigger) return Fail(trigger.error());
  plan.Trigger = std::move(trigger->Selection);
  plan.TriggerFromPayload = trigger->FromPayload;

  if (const json* name = FindSet(saveLayout, "name")) {
    auto e = compileExtractor("name", *name);
    if (!e) return Fail(e.error());
    plan.Name = std::move(*e);
  } else {
    plan.Name = defaultNameForDiscovery(plan.Discovery.Kind);
  }
  if (const json* continuity = FindSet(saveLayout, "continuity")) {
    auto e = compileExtractor("continuity", *continuity);
    if (!e) return Fail(e.error());
    plan.Continuity = std::move(*e);
  } else {
    plan.Continuity = defaultContinuityForDiscovery(plan.Discovery.Kind);
  }

  if (Error err = checkCompatibility(plan.Discovery, plan.Continuity)) return Fail(err);
  // Ordering runs last, once every list is complete, so any clause order in the document compiles
  // to the same plan.
  canonicalizePlan(plan);
  return plan;
}

}  // namespace vn::layoutcompile
