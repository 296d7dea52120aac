/*
 * Checks a save_layout JSON value against the layout language and returns the first fault as an
 * Error carrying a code, the dotted path of the offending value and a message; an empty Error
 * means valid. Validate walks the top-level sections in a fixed order and hands each to a checker
 * for its form: discovery, clause lists, the trigger and the two extractors. Matchers end in glob
 * or regex checks. Regexes are compiled with the same CompileRegex that extraction uses, so a
 * pattern accepted here compiles there.
 */
#include "monitoring/layoutvalidate/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/glob.h"
#include "monitoring/layoutvalidate/regex.h"

namespace vn::layoutvalidate {
namespace {

using nlohmann::json;

// The only keys allowed at the top level of save_layout; any other key is refused.
constexpr std::array<std::string_view, 6> customFormKeys = {"discover", "payload", "trigger",
                                                            "ignore",   "name",    "continuity"};
constexpr std::array<std::string_view, 4> discoveryKeys = {"file", "dir", "files", "dirs"};
// The five clause kinds, plus the two modifiers a clause object may carry beside exactly one of
// them.
constexpr std::array<std::string_view, 7> clauseKeys = {
    "named", "files", "dirs", "sibling_files_same_stem", "sibling_files", "optional", "platform"};
// Name and continuity extractors share this set of plain string forms.
constexpr std::array<std::string_view, 3> nameExtractorScalars = {"stem", "basename", "relpath"};
constexpr std::array<std::string_view, 3> validRegexExtractorFrom = {"basename", "stem", "relpath"};
constexpr std::array<std::string_view, 3> validPlatforms = {"windows", "linux", "macos"};

// A string extractor with this prefix is a constant; the text after the prefix is the value and
// must not be empty.
constexpr std::string_view kConstantPrefix = "constant:";

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

// Builds error paths: Member("save_layout", "trigger") gives "save_layout.trigger", and Item of
// that path with index 2 gives "save_layout.trigger[2]".
std::string Member(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string Item(std::string_view path, size_t index) { return Sprintf("%s[%d]", path, index); }

Error ValidateClauseList(const json& v, const std::string& p);

// An empty pattern is refused before the glob engine sees it, so the match probe below only runs
// on non-empty text.
Error ValidateGlob(const json& v, const std::string& p) {
  if (!v.is_string()) return NewError(kCodeInvalidFieldType, p, "glob must be a string");
  const auto& pattern = v.get_ref<const std::string&>();
  if (pattern.empty()) return NewError(kCodeInvalidGlob, p, "glob must not be empty");
  // Whether "x" matches is of no interest: matching reports a malformed pattern.
  if (auto matched = path::Match(pattern, "x"); !matched) {
    return NewError(kCodeInvalidGlob, p, "invalid glob pattern: " + matched.error().Text());
  }
  return {};
}

// Compiles the pattern only to check it; the compiled object is dropped, and only its error text
// is kept.
Error ValidateRegex(const json& v, const std::string& p) {
  if (!v.is_string()) return NewError(kCodeInvalidFieldType, p, "regex must be a string");
  const auto& pattern = v.get_ref<const std::string&>();
  if (pattern.empty()) return NewError(kCodeInvalidRegex, p, "regex must not be empty");
  if (auto re = CompileRegex(pattern); !re->ok()) {
    return NewError(kCodeInvalidRegex, p, "invalid regex: " + re->error());
  }
  return {};
}

// A bare string is a glob. In an object, every key's name and type is checked before any pattern,
// so an unknown key is reported ahead of a bad include. The regex flag then chooses which checker
// reads include and exclude, and glob applies when the flag is absent or false.
Error ValidateMatcher(const json& v, const std::string& p) {
  if (v.is_string()) return ValidateGlob(v, p);
  if (!v.is_object()) return NewError(kCodeInvalidFieldType, p, "must be string (glob) or object");
  for (const auto& [key, value] : v.items()) {
    if (key == "regex" || key == "recursive") {
      if (!value.is_boolean()) return NewError(kCodeInvalidFieldType, Member(p, key), key + " must be boolean");
    } else if (key != "include" && key != "exclude") {
      return NewError(kCodeUnknownKey, Member(p, key), "unknown key in matcher");
    }
  }
  auto regex = v.find("regex");
  // get<bool> cannot throw here because the loop above already required regex to be a boolean.
  const bool is_regex = regex != v.end() && regex->get<bool>();
  // include is checked before exclude, so when both are bad the include fault is the one reported.
  for (std::string_view key : {"include", "exclude"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (Error err = is_regex ? ValidateRegex(*it, Member(p, key)) : ValidateGlob(*it, Member(p, key))) return err;
  }
  return {};
}

Error ValidateDiscovery(const json& v, const std::string& p) {
  // A null discover is the same fault as an absent one, but it is reported at the discover path.
  if (v.is_null()) return NewError(kCodeMissingRequiredField, p, "discover value is required");
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() == "singleton") return {};
    return NewError(kCodeInvalidDiscoveryForm, p, "discover string must be \"singleton\"");
  }
  if (!v.is_object()) {
    return NewError(kCodeInvalidFieldType, p, "discover must be string (singleton) or object");
  }
  for (const auto& [key, value] : v.items()) {
    if (!In(discoveryKeys, key)) {
      return NewError(kCodeInvalidDiscoveryForm, Member(p, key), Sprintf("invalid discovery form: unknown key %q", key));
    }
  }
  // Unknown keys were refused first, so the object here holds only discovery keys, and it must
  // hold exactly one.
  if (v.empty()) return NewError(kCodeInvalidDiscoveryForm, p, "discover object must have one of: file, dir, files, dirs");
  if (v.size() > 1) return NewError(kCodeInvalidDiscoveryForm, p, "discover object must have exactly one key");
  const std::string& key = v.begin().key();
  const json& value = v.begin().value();
  // file and dir take a path string as written; files and dirs take a matcher.
  if (key == "file" || key == "dir") {
    if (!value.is_string()) return NewError(kCodeInvalidFieldType, Member(p, key), key + " must be a string");
    return {};
  }
  return ValidateMatcher(value, Member(p, key));
}

Error ValidateClauseObject(const json& v, const std::string& p) {
  // optional and platform are checked before the clause key, so their faults win over an unknown
  // or doubled clause key.
  if (auto opt = v.find("optional"); opt != v.end()) {
    if (!opt->is_boolean()) return NewError(kCodeInvalidOptionalPolicy, Member(p, "optional"), "optional must be boolean");
    // optional may only be true; an explicit false is refused rather than read as the default.
    if (!opt->get<bool>()) {
      return NewError(kCodeInvalidOptionalPolicy, Member(p, "optional"), "optional must be true when present");
    }
  }
  if (auto platform = v.find("platform"); platform != v.end()) {
    const std::string pp = Member(p, "platform");
    if (!platform->is_array()) return NewError(kCodeInvalidFieldType, pp, "platform must be an array of strings");
    for (size_t j = 0; j < platform->size(); ++j) {
      const json& name = (*platform)[j];
      if (!name.is_string()) return NewError(kCodeInvalidFieldType, Item(pp, j), "platform entry must be string");
      const auto& text = name.get_ref<const std::string&>();
      if (!In(validPlatforms, text)) {
        return NewError(kCodeInvalidPlatformValue, Item(pp, j),
                        "invalid platform " + text + "; allowed: windows, linux, macos");
      }
    }
  }
  // Walks the remaining keys. A key outside clauseKeys is refused at its own path, and a second
  // clause key is refused at the object's path.
  const std::string* clause_key = nullptr;
  const json* clause_value = nullptr;
  for (const auto& [key, value] : v.items()) {
    if (key == "optional" || key == "platform") continue;
    if (!In(clauseKeys, key)) return NewError(kCodeUnknownKey, Member(p, key), "unknown key in clause");
    if (clause_key != nullptr) {
      return NewError(kCodeUnsupportedClauseInSection, p, "clause object must have one clause key");
    }
    clause_key = &key;
    clause_value = &value;
  }
  if (clause_key == nullptr) {
    return NewError(kCodeUnsupportedClauseInSection, p,
                    "clause object must have one of: named, files, dirs, sibling_files_same_stem, sibling_files");
  }
  const std::string kp = Member(p, *clause_key);
  // A named clause takes a path string; every other clause kind takes a matcher, either a string
  // or an object.
  if (*clause_key == "named") {
    if (!clause_value->is_string()) return NewError(kCodeInvalidFieldType, kp, "named must be a string");
    return {};
  }
  return ValidateMatcher(*clause_value, kp);
}

Error ValidateClause(const json& v, const std::string& p) {
  // The only scalar clause is "subtree"; "self" is refused with its own code and a hint toward
  // subtree.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "subtree") return {};
    if (s == "self") return NewError(kCodeSelfClauseRejected, p, "self clause is not allowed; use subtree");
    return NewError(kCodeUnsupportedClauseInSection, p, "scalar clause must be \"subtree\"");
  }
  if (v.is_object()) return ValidateClauseObject(v, p);
  return NewError(kCodeInvalidFieldType, p, "clause must be string (subtree) or object");
}

Error ValidateClauseList(const json& v, const std::string& p) {
  // Clauses are checked in order, and the first fault stops the walk at its index, e.g.
  // "save_layout.payload[1]".
  if (!v.is_array()) return NewError(kCodeInvalidFieldType, p, "must be an array of clauses");
  for (size_t i = 0; i < v.size(); ++i) {
    if (Error err = ValidateClause(v[i], Item(p, i))) return err;
  }
  return {};
}

Error ValidateTrigger(const json* v, const std::string& p) {
  // A missing or null trigger is valid.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) {
    if (v->get_ref<const std::string&>() == "same_as_payload") return {};
    return NewError(kCodeInvalidTriggerForm, p, "trigger string must be \"same_as_payload\"");
  }
  if (!v->is_object()) {
    return NewError(kCodeInvalidFieldType, p, "trigger must be \"same_as_payload\" or object with include/exclude");
  }
  // An object must name include. include is checked before exclude, and unknown keys only after
  // both, so a bad clause list is reported before a stray key.
  if (v->empty()) return NewError(kCodeInvalidTriggerForm, p, "empty trigger object is invalid");
  auto include = v->find("include");
  if (include == v->end()) return NewError(kCodeMissingRequiredField, p, "trigger object must have include");
  if (Error err = ValidateClauseList(*include, Member(p, "include"))) return err;
  if (auto exclude = v->find("exclude"); exclude != v->end()) {
    if (Error err = ValidateClauseList(*exclude, Member(p, "exclude"))) return err;
  }
  for (const auto& [key, value] : v->items()) {
    if (key != "include" && key != "exclude") {
      return NewError(kCodeUnknownKey, Member(p, key), "unknown key in trigger object");
    }
  }
  return {};
}

// Truncates a JSON number toward zero; anything outside the signed 64-bit range (and NaN)
// counts as negative.
bool IsNonNegativeWhole(const json& v) {
  // Unsigned values pass up to INT64_MAX; signed integers fail only when negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  const double f = v.get<double>();
  if (std::isnan(f)) return false;
  // Doubles are truncated first, so 3.7 counts as 3 and passes. 2^63 is the first whole value an
  // int64 cannot hold.
  const double whole = std::trunc(f);
  return whole >= 0 && whole < 9223372036854775808.0;  // 2^63
}

Error ValidateRegexObject(const json& v, const std::string& p) {
  // Unknown keys come first. Then come from, which is optional (absent means the base name at
  // evaluation), then the required pattern, then group.
  if (!v.is_object()) return NewError(kCodeInvalidFieldType, p, "regex must be object with from, pattern, group");
  for (const auto& [key, value] : v.items()) {
    if (key != "from" && key != "pattern" && key != "group") {
      return NewError(kCodeUnknownKey, Member(p, key), "unknown key in regex object");
    }
  }
  if (auto from = v.find("from"); from != v.end()) {
    if (!from->is_string()) return NewError(kCodeInvalidFieldType, Member(p, "from"), "from must be string (e.g. basename)");
    if (!In(validRegexExtractorFrom, from->get_ref<const std::string&>())) {
      return NewError(kCodeInvalidFieldType, Member(p, "from"), "from must be one of basename, stem, relpath");
    }
  }
  auto pattern = v.find("pattern");
  if (pattern == v.end()) return NewError(kCodeMissingRequiredField, p, "regex.pattern is required");
  if (Error err = ValidateRegex(*pattern, Member(p, "pattern"))) return err;
  // group is bounded only by its sign and the int64 range, not by the pattern's capture count; a
  // group the pattern lacks evaluates to an empty string.
  if (auto group = v.find("group"); group != v.end()) {
    if (!group->is_number()) return NewError(kCodeInvalidFieldType, Member(p, "group"), "group must be integer");
    if (!IsNonNegativeWhole(*group)) {
      return NewError(kCodeInvalidFieldType, Member(p, "group"),
                      "group must be a non-negative integer (0 = whole match, 1+ = capture group)");
    }
  }
  return {};
}

// The name and continuity extractors differ only in their codes and messages.
struct ExtractorTexts {
  // code marks faults of the string form only; the other three messages go with the shared
  // unknown-key, missing-field and field-type codes.
  std::string_view code;
  std::string_view bad_string;
  std::string_view object_key;
  std::string_view missing_regex;
  std::string_view bad_type;
};

constexpr ExtractorTexts kNameTexts = {
    kCodeInvalidNameExtractor,
    "name must be \"stem\", \"basename\", \"relpath\", or \"constant:<value>\"",
    "name object only allows regex key",
    "name regex object must have regex",
    "name must be string or regex object",
};

constexpr ExtractorTexts kContinuityTexts = {
    kCodeInvalidContinuityExtractor,
    "continuity string must be one of: relpath, basename, stem, constant:<value>",
    "continuity object only allows regex key",
    "continuity object must have regex",
    "continuity must be string or regex object",
};

Error ValidateExtractor(const json& v, const std::string& p, const ExtractorTexts& t) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (In(nameExtractorScalars, s)) return {};
    // "constant:" alone is refused; "constant:main" is accepted with the value "main".
    if (s.starts_with(kConstantPrefix)) {
      if (s.size() > kConstantPrefix.size()) return {};
      return NewError(t.code, p, "constant: prefix requires a non-empty value (e.g. \"constant:main\")");
    }
    return NewError(t.code, p, t.bad_string);
  }
  if (v.is_object()) {
    // Any key other than regex is refused before regex is looked for, so {} reports a missing
    // regex and {"x":1} reports the unknown key.
    for (const auto& [key, value] : v.items()) {
      if (key != "regex") return NewError(kCodeUnknownKey, Member(p, key), t.object_key);
    }
    auto regex = v.find("regex");
    if (regex == v.end()) return NewError(kCodeMissingRequiredField, p, t.missing_regex);
    return ValidateRegexObject(*regex, Member(p, "regex"));
  }
  return NewError(kCodeInvalidFieldType, p, t.bad_type);
}

// Returns a pointer into the object, or nullptr when the key is absent, so an optional section can
// be tested directly in an if.
const json* Find(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// The keys of a JSON object come in sorted order; that fixes which of several faults of one step
// is reported.
Error Validate(const json& saveLayout) {
  const std::string root = "save_layout";
  // is_discarded covers the value nlohmann::json returns for a failed parse without exceptions,
  // and it is treated the same as null.
  if (saveLayout.is_null() || saveLayout.is_discarded()) {
    return NewError(kCodeMissingRequiredField, root, "save_layout is required");
  }
  if (!saveLayout.is_object()) return NewError(kCodeInvalidFieldType, root, "save_layout must be an object");
  for (const auto& [key, value] : saveLayout.items()) {
    // alias gets its own code and a hint at the explicit discover forms instead of the generic
    // unknown-key fault.
    if (key == "alias") {
      return NewError(kCodeAliasKeyRejected, root,
                      "alias key is not allowed; use explicit discover (e.g. discover: singleton or discover: "
                      "{files: \"*.sav\"})");
    }
    if (!In(customFormKeys, key)) return NewError(kCodeUnknownKey, root, Sprintf("unknown key %q in save_layout", key));
  }
  // Only discover is required; every other section may be absent.
  const json* discover = Find(saveLayout, "discover");
  if (discover == nullptr) {
    return NewError(kCodeMissingRequiredField, Member(root, "discover"), "discover is required in custom form");
  }
  if (Error err = ValidateDiscovery(*discover, Member(root, "discover"))) return err;
  // Sections are checked in a fixed order (discover, payload, trigger, ignore, name, continuity),
  // and the first fault ends validation.
  if (const json* payload = Find(saveLayout, "payload")) {
    if (Error err = ValidateClauseList(*payload, Member(root, "payload"))) return err;
  }
  // ValidateTrigger is called even when trigger is absent, because it treats nullptr as valid.
  if (Error err = ValidateTrigger(Find(saveLayout, "trigger"), Member(root, "trigger"))) return err;
  if (const json* ignore = Find(saveLayout, "ignore")) {
    if (Error err = ValidateClauseList(*ignore, Member(root, "ignore"))) return err;
  }
  if (const json* name = Find(saveLayout, "name")) {
    if (Error err = ValidateExtractor(*name, Member(root, "name"), kNameTexts)) return err;
  }
  if (const json* continuity = Find(saveLayout, "continuity")) {
    if (Error err = ValidateExtractor(*continuity, Member(root, "continuity"), kContinuityTexts)) return err;
  }
  return {};
}

}  // namespace vn::layoutvalidate
