// The save-path template language: placeholders in braces ("{HOME}/.config/{APP_ID:STEAM}") that
// expand to concrete absolute paths on this machine, resolution of a game's save-path patterns,
// and the reverse: a portable template suggested for a literal path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installfinder/steam/steam.h"

namespace vn::savefinder {

using Getenv = steam::Getenv;
using steam::OsGetenv;

// Values of a placeholder key (upper case, without braces); empty when the key cannot be resolved.
using Expander = std::function<std::vector<std::string>(const std::string& key)>;

// The per-game values behind the placeholders. Filled by the caller, only read here.
struct ExpansionContext {
  std::optional<std::string> GameDir;
  std::optional<int64_t> SteamAppID;
  std::optional<int64_t> GogAppID;
  std::optional<std::string> EpicAppID;
  std::vector<std::string> LibrarySteam;
  std::vector<std::string> LibraryEpic;
  std::vector<std::string> LibraryGog;
  std::string UserIDSteam;  // 32-bit account id in decimal; "" when unknown
  std::string UserIDGog;
  std::string UserIDEpic;
  // Upper-case key to values; a non-empty entry wins over every other source of that key.
  std::map<std::string, std::vector<std::string>> Overrides;

  // The context's answer for `key`; nullopt when it has nothing for it. LIBRARY:STEAM (when
  // LibrarySteam is empty) and USERDATA:STEAM read Steam's folders.
  std::optional<std::vector<std::string>> resolveParametric(const std::string& key,
                                                            const Getenv& getenv = OsGetenv) const;
};

// The user's default folders: HOME, USERPROFILE, APPDATA, LOCALAPPDATA, MY_DOCUMENTS, MY_GAMES.
Expander DefaultExpander(Getenv getenv = OsGetenv);

// Asks the context first (when given) and `fallback` when the context has no answer.
Expander NewExpanderWithContext(std::optional<ExpansionContext> ctx, Expander fallback, Getenv getenv = OsGetenv);

// Every absolute, cleaned path the template stands for: one per combination of placeholder values,
// the last key varying fastest. Empty when a placeholder has no value. Repeats stay.
std::vector<std::string> Expand(std::string_view tmpl, const Expander& expander);

// The 64-bit Steam id of a 32-bit account id, in decimal.
std::optional<std::string> SteamID64FromAccountID(std::string_view account_id);

// One save-path pattern of a catalog game.
struct Pattern {
  std::string Platform;  // "linux", "windows", "darwin", "all" or "" (every system)
  std::string Path;      // a template

  friend bool operator==(const Pattern&, const Pattern&) = default;
};

struct ResolveOptions {
  savefinder::Expander Expander;                                 // used for every placeholder when set
  std::optional<savefinder::ExpansionContext> ExpansionContext;  // used when Expander is not set
  std::optional<bool> FilterExisting;                            // absent means true
};

// The existing (or, with FilterExisting false, all) paths the patterns for this system expand to,
// in order, without repeats.
std::vector<std::string> Resolve(const std::vector<Pattern>& patterns, const ResolveOptions& opts = {},
                                 const Getenv& getenv = OsGetenv);

bool platformMatches(std::string_view pattern_platform, std::string_view current);
std::vector<std::string> dedupe(const std::vector<std::string>& paths);

// What keeps a path or template from being shared through the catalog.
using ResidualKind = std::string;
inline constexpr std::string_view kResidualUnrooted = "unrooted";  // does not begin with a placeholder
inline constexpr std::string_view kResidualUsername = "username";  // holds the user's login name
inline constexpr std::string_view kResidualSteamID = "steam_id";   // holds the Steam account id

struct ResidualFlag {
  std::string Kind;   // a ResidualKind
  std::string Value;  // the whole text for "unrooted", else the offending element

  friend bool operator==(const ResidualFlag&, const ResidualFlag&) = default;
};

struct Parametrization {
  std::string tmpl;
  bool contributable = false;                     // of the literal
  std::vector<ResidualFlag> residual;             // of the literal
  std::vector<ResidualFlag> suggestion_residual;  // of the template
};

// Suggests a portable template for a literal path: the longest known folder containing it becomes
// its placeholder, and elements equal to the Steam app or account id become theirs.
Parametrization Parametrize(std::string_view literal, const std::optional<ExpansionContext>& ctx = std::nullopt,
                            const Getenv& getenv = OsGetenv);

struct Contribution {
  bool contributable = false;  // no residue found
  std::vector<ResidualFlag> flags;
};
Contribution Contributable(std::string_view text, const std::optional<ExpansionContext>& ctx = std::nullopt,
                           const Getenv& getenv = OsGetenv);

}  // namespace vn::savefinder
