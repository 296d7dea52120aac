/*
 * Collects Steam user accounts from the "userdata" folder of each searched root. Folders named by
 * a non-zero decimal id become accounts, stamped with the folder's modification time. An id met
 * again under a later root is dropped, so each account keeps the first root it appeared in. The
 * list ends up newest first, with ties left in discovery order.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "installfinder/dirlist.h"
#include "installfinder/steam/steam.h"

namespace vn::steam {

using installfinder::isDir;

namespace {

// Account folders are named by the 32-bit account id in decimal; "0" is no account.
bool isAccountID(std::string_view name) {
  // Only ASCII digits count, and only the exact name "0" is refused, so "00" is accepted.
  if (name.empty() || name == "0") return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Time modTime(const std::string& path) {
  struct stat st;
  // lstat reads the entry itself rather than a link's target; on failure the account keeps a zero
  // Time.
  if (::lstat(path.c_str(), &st) != 0) return Time{};
  // Taken as it stands: a nanosecond clock value would overflow for times past the year 2262,
  // which a folder's mtime may well hold.
  Time t;
  t.unix_seconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return t;
}

}  // namespace

AccountsResult DiscoverAccounts(const std::optional<AccountOpts>& opts, const Getenv& getenv) {
  static const Logger log = Logger::Component("installfinder.steam");
  bool overridden = opts && !opts->Roots.empty();
  std::vector<std::string> roots = overridden ? opts->Roots : SteamRoots(getenv);
  log.Info("steam: discovering user accounts", {F("steam_roots", roots), F("overridden", overridden)});

  AccountsResult result;
  std::set<std::string> seen;
  for (const std::string& root : roots) {
    // Set for any existing root, even one without a userdata folder.
    if (isDir(root)) result.steam_root_found = true;
    std::string userdata = UserdataPath(root);
    if (!isDir(userdata)) continue;
    auto entries = installfinder::ReadDirSorted(userdata);
    if (!entries) {
      log.Warn("steam: read userdata failed, skipping root", {Err(entries.error()), F("userdata", userdata)});
      continue;
    }
    int64_t count = 0;
    for (const auto& e : *entries) {
      // The set spans all roots, so an id found under two roots is kept only with the first one
      // searched.
      if (!e.is_dir || !isAccountID(e.name) || !seen.insert(e.name).second) continue;
      result.accounts.push_back({e.name, root, modTime(userdata + "/" + e.name)});
      ++count;
    }
    log.Debug("steam: userdata scanned", {F("userdata", userdata), F("count", count)});
  }
  // Stable, so accounts with equal times stay in root order and then in the listing's sorted name
  // order.
  std::stable_sort(result.accounts.begin(), result.accounts.end(),
                   [](const Account& a, const Account& b) { return a.LastActive > b.LastActive; });
  log.Info("steam: user accounts discovered",
           {F("count", static_cast<int64_t>(result.accounts.size())), F("steam_root_found", result.steam_root_found)});
  return result;
}

}  // namespace vn::steam
