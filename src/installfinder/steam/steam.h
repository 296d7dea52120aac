// Steam on this machine: its root folders, the library folders they list, the games installed in
// them and the per-account "userdata" folders. Read only; every call reads the disk afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "installfinder/installfinder.h"

namespace vn::steam {

// Reads one environment variable, "" when unset. Tests pass their own instead of changing the
// process environment.
using vn::Getenv;
using vn::OsGetenv;

struct DiscoveredGame {
  int64_t SteamAppID = 0;
  std::string GameDir;

  friend bool operator==(const DiscoveredGame&, const DiscoveredGame&) = default;
};

struct DiscoverOpts {
  std::vector<std::string> LibraryRoots;  // scanned instead of the discovered ones when not empty
};

// The candidate Steam roots under HOME, in order; none when HOME is empty. Not checked for existence.
std::vector<std::string> SteamRoots(const Getenv& getenv = OsGetenv);
// The library folders of the existing roots: the folders each one's "libraryfolders.vdf" lists,
// then the root itself; repeats are detected by exact text only.
std::vector<std::string> LibraryRoots(const Getenv& getenv = OsGetenv);
// The "userdata" folders of the existing roots (the folders themselves are not checked).
std::vector<std::string> UserdataRoots(const Getenv& getenv = OsGetenv);

std::string UserdataPath(std::string_view root);
std::string LibraryFoldersVDFPath(std::string_view root);
std::string SteamappsPath(std::string_view library);
std::string GameDir(std::string_view library, std::string_view installdir);

// The games found and, when the scan stopped early (cancelled, or a "steamapps" folder that
// cannot be listed), the error; the games found before that stay in the list.
struct DiscoverResult {
  std::vector<DiscoveredGame> games;
  Error err;
};
DiscoverResult Discover(const Context& ctx, const std::optional<DiscoverOpts>& opts = std::nullopt,
                        const Getenv& getenv = OsGetenv);

// The Steam install finder.
std::unique_ptr<installfinder::Finder> NewFinder(std::optional<DiscoverOpts> opts = std::nullopt,
                                                 Getenv getenv = OsGetenv);

struct AccountOpts {
  std::vector<std::string> Roots;  // searched instead of SteamRoots when not empty
};

struct Account {
  std::string UserID;     // the 32-bit account id in decimal: the folder name under "userdata"
  std::string SteamRoot;  // the root it was found in, as searched
  Time LastActive;        // the account folder's modification time; zero when unreadable

  friend bool operator==(const Account&, const Account&) = default;
};

struct AccountsResult {
  std::vector<Account> accounts;  // newest LastActive first
  bool steam_root_found = false;  // whether any searched root exists
};
// Never fails: every problem is logged and skipped.
AccountsResult DiscoverAccounts(const std::optional<AccountOpts>& opts = std::nullopt, const Getenv& getenv = OsGetenv);

// Internal steps, exposed for tests.
std::vector<std::string> discoverLibraryRoots(const Getenv& getenv);
Result<std::vector<std::string>> readLibraryPathsFromVDF(const std::string& vdf_path);
Result<std::vector<DiscoveredGame>> scanLibraryRoot(const std::string& library);

}  // namespace vn::steam
