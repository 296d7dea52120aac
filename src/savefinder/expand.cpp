/*
 * Turns a save-path template into concrete absolute paths. findPlaceholders scans the template
 * once for brace-delimited keys, and Expand asks an Expander for each distinct key. Expand then
 * substitutes every combination of values, and normalizeAndAbs trims, absolutizes and cleans each
 * result. Expanders are closures: DefaultExpander answers the user's standard folders from
 * environment variables. NewExpanderWithContext puts an ExpansionContext's per-game answers in
 * front of a fallback, so a context answer shadows the default for the same key. The captured
 * getenv is called on each lookup, not when the expander is built.
 */
#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "savefinder/internal.h"
#include "savefinder/savefinder.h"

namespace vn::savefinder {

namespace {

constexpr int64_t kSteamID64Base = 76561197960265728;  // 0x110000100000000

}  // namespace

// A function-local static, so the component logger is built on first use and then shared by this
// module's files through internal.h.
const Logger& logger() {
  static const Logger l = Logger::Component("savefinder");
  return l;
}

// A '{' with no later '}' ends the scan and leaves the rest as plain text, and so does a '{' at
// the very end. Openers are not nested: in "{a{b}" the key is "A{B". Blanks inside the braces stay
// in the key, so "{ HOME }" never matches HOME.
std::vector<PlaceholderMatch> findPlaceholders(std::string_view s) {
  // The matches of \{([^}]+)\}, left to right, without overlap.
  std::vector<PlaceholderMatch> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('{', i);
    if (open == std::string_view::npos || open + 1 >= s.size()) break;
    // Empty braces are skipped as text by resuming just after the '{', so the '}' is plain text
    // and "{}{X}" still finds {X} at offset 2.
    if (s[open + 1] == '}') {
      i = open + 1;
      continue;
    }
    size_t close = s.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.push_back({open, close + 1, normalizePlaceholderKey(s.substr(open + 1, close - open - 1))});
    i = close + 1;
  }
  return out;
}

std::string normalizePlaceholderKey(std::string_view inner) { return ToUpperASCII(inner); }

std::optional<std::string> normalizeAndAbs(std::string_view p) {
  std::string_view trimmed = TrimSpace(p);
  if (trimmed.empty()) return std::nullopt;
  auto abs = path::Abs(trimmed);
  if (!abs) return std::nullopt;
  return path::Clean(*abs);
}

std::optional<std::string> SteamID64FromAccountID(std::string_view account_id) {
  if (account_id.empty()) return std::nullopt;
  auto v = ParseInt(account_id);
  if (!v) return std::nullopt;
  // The bound is checked before adding so the sum cannot overflow int64_t: 9146810838894510079 is
  // the largest accepted account id, and it yields exactly INT64_MAX.
  if (*v < 0 || *v > std::numeric_limits<int64_t>::max() - kSteamID64Base) return std::nullopt;
  return Sprintf("%d", *v + kSteamID64Base);
}

// A non-empty override answers first for any key, even one not listed below; an empty override is
// ignored. A listed key whose field is unset or empty returns nullopt, so NewExpanderWithContext
// falls through to its fallback. LIBRARY:EPIC, LIBRARY:GOG, USERDATA:STEAM, and LIBRARY:STEAM with
// no listed libraries always answer, even with an empty list. Expand treats that empty list as
// unresolved and never consults the fallback.
std::optional<std::vector<std::string>> ExpansionContext::resolveParametric(const std::string& key,
                                                                            const Getenv& getenv) const {
  if (auto it = Overrides.find(key); it != Overrides.end() && !it->second.empty()) return it->second;
  using List = std::vector<std::string>;
  if (key == "GAME_DIR") {
    if (GameDir && !GameDir->empty()) return List{*GameDir};
  } else if (key == "APP_ID:STEAM") {
    if (SteamAppID) return List{Sprintf("%d", *SteamAppID)};
  } else if (key == "APP_ID:GOG") {
    if (GogAppID) return List{Sprintf("%d", *GogAppID)};
  } else if (key == "APP_ID:EPIC") {
    if (EpicAppID && !EpicAppID->empty()) return List{*EpicAppID};
  } else if (key == "LIBRARY:STEAM") {
    if (!LibrarySteam.empty()) return LibrarySteam;
    return steam::LibraryRoots(getenv);
  } else if (key == "LIBRARY:EPIC") {
    return LibraryEpic;
  } else if (key == "LIBRARY:GOG") {
    return LibraryGog;
  } else if (key == "USER_ID:STEAM") {
    if (!UserIDSteam.empty()) return List{UserIDSteam};
  } else if (key == "USER_ID:GOG") {
    if (!UserIDGog.empty()) return List{UserIDGog};
  } else if (key == "USER_ID:EPIC") {
    if (!UserIDEpic.empty()) return List{UserIDEpic};
  } else if (key == "USER_ID:STEAM:LONG") {
    // Derived from UserIDSteam on each lookup; a non-numeric or out-of-range account id leaves
    // this key unresolved.
    if (auto id = SteamID64FromAccountID(UserIDSteam)) return List{*id};
  } else if (key == "USERDATA:STEAM") {
    return steam::UserdataRoots(getenv);
  }
  return std::nullopt;
}

// An empty HOME makes every home-based key resolve to nothing, but APPDATA and LOCALAPPDATA still
// answer from the XDG variables when those are set. Keys are matched exactly, so a lower-case key
// gets an empty list.
Expander DefaultExpander(Getenv getenv) {
  return [getenv = std::move(getenv)](const std::string& key) -> std::vector<std::string> {
    std::string home = getenv("HOME");
    auto under_home = [&](auto... parts) -> std::vector<std::string> {
      if (home.empty()) return {};
      return {path::Join(home, parts...)};
    };
    if (key == "HOME" || key == "USERPROFILE") return home.empty() ? std::vector<std::string>{} : std::vector{home};
    if (key == "APPDATA") {
      if (std::string v = getenv("XDG_CONFIG_HOME"); !v.empty()) return {path::Clean(v)};
      return under_home(".config");
    }
    if (key == "LOCALAPPDATA") {
      if (std::string v = getenv("XDG_DATA_HOME"); !v.empty()) return {path::Clean(v)};
      return under_home(".local", "share");
    }
    if (key == "MY_DOCUMENTS") return under_home("Documents");
    if (key == "MY_GAMES") return under_home("Saved Games");
    return {};
  };
}

// A context answer, even an empty list, is final; only nullopt reaches the fallback. Without a
// fallback, an unknown key yields an empty list.
Expander NewExpanderWithContext(std::optional<ExpansionContext> ctx, Expander fallback, Getenv getenv) {
  return [ctx = std::move(ctx), fallback = std::move(fallback),
          getenv = std::move(getenv)](const std::string& key) -> std::vector<std::string> {
    if (ctx) {
      if (auto v = ctx->resolveParametric(key, getenv)) return *v;
    }
    return fallback ? fallback(key) : std::vector<std::string>{};
  };
}

std::vector<std::string> Expand(std::string_view tmpl, const Expander& expander) {
  std::vector<PlaceholderMatch> matches = findPlaceholders(tmpl);
  // A template without placeholders is a single path, or none when it is blank.
  if (matches.empty()) {
    if (auto p = normalizeAndAbs(tmpl)) return {*p};
    return {};
  }

  // Distinct keys in order of first appearance; each match points at its key.
  std::vector<std::string> keys;
  // The string_views point into the key strings of matches, which is not modified while this map
  // lives; keys holds owned copies.
  std::unordered_map<std::string_view, size_t> index_of;
  std::vector<size_t> key_of(matches.size());
  for (size_t m = 0; m < matches.size(); ++m) {
    auto [it, added] = index_of.try_emplace(matches[m].key, keys.size());
    if (added) keys.push_back(matches[m].key);
    key_of[m] = it->second;
  }

  std::vector<std::vector<std::string>> values;
  // Each distinct key is looked up once, in first-appearance order. The first empty answer
  // abandons the whole template, so later keys are never asked: for "{A}/{GAME_DIR}/{B}" with
  // GAME_DIR unset, only two lookups happen.
  for (const std::string& key : keys) {
    std::vector<std::string> v = expander ? expander(key) : std::vector<std::string>{};
    logger().Debug("expand: placeholder lookup",
                   {F("placeholder", key), F("values", static_cast<int64_t>(v.size())), F("resolved", v)});
    if (v.empty()) {
      logger().Debug("expand: skip pattern (placeholder unresolved)", {F("pattern", tmpl), F("placeholder", key)});
      return {};
    }
    values.push_back(std::move(v));
  }

  // Counting order over the cartesian product, the last key varying fastest. Each combination is
  // substituted in one pass over the template, so a value is never scanned for placeholders
  // itself: a value holding its own placeholder ("/x/{HOME}") cannot loop or multiply.
  std::vector<std::string> out;
  // choice[k] indexes values[k]; every values[k] is non-empty here, so index 0 is always valid.
  std::vector<size_t> choice(keys.size(), 0);
  for (;;) {
    std::string text;
    size_t at = 0;
    // Repeated occurrences of a key share one choice per combination, so "/{B}/{A}/{B}" can yield
    // "/b1/a1/b1" but never "/b1/a1/b2".
    for (size_t m = 0; m < matches.size(); ++m) {
      text.append(tmpl.substr(at, matches[m].begin - at));
      text.append(values[key_of[m]][choice[key_of[m]]]);
      at = matches[m].end;
    }
    text.append(tmpl.substr(at));
    // A substituted text that normalises to nothing is dropped, so out can hold fewer entries than
    // the product of the value counts.
    if (auto p = normalizeAndAbs(text)) out.push_back(std::move(*p));

    // An odometer step. With two keys of two values each, choice runs 00, 01, 10, 11. When key 0
    // rolls over, every combination has been produced and the function returns.
    size_t k = keys.size();
    while (k > 0) {
      --k;
      if (++choice[k] < values[k].size()) break;
      choice[k] = 0;
      if (k == 0) return out;
    }
  }
}

}  // namespace vn::savefinder
