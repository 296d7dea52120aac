/*
 * Finds Epic Games Launcher installs by reading the JSON ".item" manifests in the configured
 * folders. Discover walks the folders in order, scanManifestDir lists each one and parses every
 * ".item" file with parseItemFile, and duplicate app names are dropped across folders so that the
 * first one wins. EpicFinder adapts the result to the generic Finder interface.
 */
#include "installfinder/epic/epic.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "installfinder/dirlist.h"

namespace vn::epic {

namespace {

// Built on its first call and then shared by every log line in this file.
const Logger& logger() {
  static const Logger l = Logger::Component("installfinder.epic");
  return l;
}

}  // namespace

std::optional<DiscoveredGame> parseItemFile(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  // Decoded like every other record we read: a stray invalid UTF-8 byte in some member does not
  // make the manifest undecodable, a member of the wrong type does.
  auto doc = ParseJson(*bytes);
  if (!doc) return std::nullopt;
  auto app = ReadString(*doc, "AppName");
  auto loc = ReadString(*doc, "InstallLocation");
  // A wrong-typed member fails the read and gives nullopt; a null or absent member reaches the
  // empty-string check below instead.
  if (!app || !loc) return std::nullopt;
  std::string app_name(TrimSpace(app->value_or("")));
  std::string location(TrimSpace(loc->value_or("")));
  if (app_name.empty() || location.empty()) return std::nullopt;
  // Both values are trimmed and the location cleaned, so " Fortnite " with "/games//Fortnite/"
  // becomes "Fortnite" at "/games/Fortnite".
  return DiscoveredGame{std::move(app_name), path::Clean(location)};
}

Result<std::vector<DiscoveredGame>> scanManifestDir(const std::string& dir) {
  // A missing folder is logged and treated as empty, not as an error, so one absent folder does
  // not stop the other folders from being scanned.
  if (!installfinder::isDir(dir)) {
    logger().Debug("epic: manifests dir missing, no Epic install or launcher not present", {F("manifests_dir", dir)});
    return std::vector<DiscoveredGame>{};
  }
  auto entries = installfinder::ReadDirSorted(dir);
  if (!entries) return Fail(Errorf("read epic manifests dir %s: %w", dir, entries.error()));
  std::vector<DiscoveredGame> games;
  int64_t seen = 0;
  int64_t failed = 0;
  for (const auto& e : *entries) {
    // The suffix match ignores case, so "2.ITEM" counts, while folders named "*.item" and other
    // suffixes are not counted as seen.
    if (e.is_dir || !ToLowerASCII(e.name).ends_with(".item")) continue;
    std::string item = path::Join(dir, e.name);
    ++seen;
    auto game = parseItemFile(item);
    if (!game) {
      logger().Debug("epic: parse .item failed or missing fields", {F("item", item)});
      ++failed;
      continue;
    }
    logger().Debug("epic: .item parsed",
                   {F("item", item), F("epic_app_id", game->EpicAppID), F("game_dir", game->GameDir)});
    games.push_back(std::move(*game));
  }
  logger().Debug("epic: scanManifestDir summary",
                 {F("manifests_dir", dir), F("items_seen", seen), F("items_parse_failed", failed),
                  F("games_found", static_cast<int64_t>(games.size()))});
  return games;
}

DiscoverResult Discover(const Context& ctx, const std::optional<DiscoverOpts>& opts) {
  // The launcher does not run natively on Linux, so there is no default folder.
  std::vector<std::string> dirs;
  // Absent options and an empty folder list both leave `dirs` empty, so nothing is scanned and the
  // result is empty without an error.
  if (opts && !opts->ManifestDirs.empty()) dirs = opts->ManifestDirs;
  logger().Info("epic: manifest dirs", {F("manifest_dirs", dirs), F("goos", "linux")});
  DiscoverResult result;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    // Cancellation is checked before each folder, not between files, so a folder already being
    // scanned is finished first.
    if (Error err = ctx.Err()) {
      result.err = err;
      return result;
    }
    auto games = scanManifestDir(dir);
    if (!games) {
      logger().Warn("epic: scan manifest dir failed", {Err(games.error()), F("manifests_dir", dir)});
      // An unlistable folder stops the whole scan, and the games collected from earlier folders
      // stay in `result.games`.
      result.err = games.error();
      return result;
    }
    logger().Debug("epic: manifest dir scanned",
                   {F("manifests_dir", dir), F("count", static_cast<int64_t>(games->size()))});
    for (auto& g : *games) {
      // Only the first game with a given app name is kept, so an install found in an earlier
      // folder wins over a later one.
      if (seen.insert(g.EpicAppID).second) result.games.push_back(std::move(g));
    }
  }
  return result;
}

namespace {

class EpicFinder : public installfinder::Finder {
 public:
  explicit EpicFinder(std::optional<DiscoverOpts> opts) : opts_(std::move(opts)) {}

  Result<std::vector<installfinder::DiscoveredInstall>> Discover(const Context& ctx) override {
    DiscoverResult r = epic::Discover(ctx, opts_);
    // Any error drops the partial game list, so callers of the Finder get all installs or a
    // failure.
    if (r.err) return Fail(r.err);
    std::vector<installfinder::DiscoveredInstall> out;
    for (const DiscoveredGame& g : r.games) {
      out.push_back({std::string(installfinder::kPlatformEpic), g.EpicAppID, g.GameDir});
    }
    return out;
  }

  std::string Name() const override { return "epic"; }

 private:
  std::optional<DiscoverOpts> opts_;
};

}  // namespace

std::unique_ptr<installfinder::Finder> NewFinder(std::optional<DiscoverOpts> opts) {
  return std::make_unique<EpicFinder>(std::move(opts));
}

}  // namespace vn::epic
