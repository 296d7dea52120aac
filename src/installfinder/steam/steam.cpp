/*
 * Finds Steam games on disk. discoverLibraryRoots takes the existing candidate roots from
 * SteamRoots and gathers the folders each one's libraryfolders.vdf lists, followed by the root
 * itself. Discover then runs scanLibraryRoot over those libraries, mapping every appmanifest_*.acf
 * in a library's steamapps folder to an app id and a game folder. Files are read whole and handed
 * to the VDF or ACF parser as a stream by readWith.
 */
#include "installfinder/steam/steam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "installfinder/dirlist.h"
#include "installfinder/steam/vdf.h"

namespace vn::steam {

using installfinder::isDir;

namespace {

const Logger& logger() {
  static const Logger l = Logger::Component("installfinder.steam");
  return l;
}

// O_CLOEXEC keeps the descriptor from passing to programs started with exec. A failure yields
// "open <path>: ..." carrying errno.
Result<UniqueFd> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  return UniqueFd(fd);
}

// The rest of the file, for the reader. Error: "read <path>: ...".
Result<std::string> readAll(const UniqueFd& fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    // Reads until read returns 0, appending each partial read; a call interrupted by a signal
    // (EINTR) is retried rather than failing.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Read errors are returned before the parser runs, and the parser only ever sees an in-memory
// stream of the whole file.
template <typename T>
Result<T> readWith(const UniqueFd& fd, const std::string& path, Result<T> (*parse)(std::istream&)) {
  auto text = readAll(fd, path);
  if (!text) return Fail(text.error());
  std::istringstream in(std::move(*text));
  return parse(in);
}

}  // namespace

// The order matters: library roots and userdata roots keep it, and DiscoverAccounts credits an
// account to the first of these roots that holds it.
std::vector<std::string> SteamRoots(const Getenv& getenv) {
  std::string home = getenv("HOME");
  if (home.empty()) return {};
  return {
      path::Join(home, ".steam", "steam"),
      path::Join(home, ".steam", "root"),
      path::Join(home, ".local", "share", "Steam"),
      path::Join(home, ".var", "app", "com.valvesoftware.Steam", ".local", "share", "Steam"),
      path::Join(home, "snap", "steam", "common", ".local", "share", "Steam"),
  };
}

std::string UserdataPath(std::string_view root) { return path::Join(root, "userdata"); }
std::string LibraryFoldersVDFPath(std::string_view root) { return path::Join(root, "steamapps", "libraryfolders.vdf"); }
std::string SteamappsPath(std::string_view library) { return path::Join(library, "steamapps"); }
std::string GameDir(std::string_view library, std::string_view installdir) {
  return path::Join(library, "steamapps", "common", installdir);
}

Result<std::vector<std::string>> readLibraryPathsFromVDF(const std::string& vdf_path) {
  auto fd = openRead(vdf_path);
  if (!fd) return Fail(fd.error());
  return readWith(*fd, vdf_path, parseLibraryFoldersVDF);
}

// Example: ~/.steam/steam and ~/.steam/root link to ~/.local/share/Steam, whose vdf lists itself
// and games/lib. The result is the real folder, games/lib, .steam/steam and .steam/root.
std::vector<std::string> discoverLibraryRoots(const Getenv& getenv) {
  std::vector<std::string> candidates = SteamRoots(getenv);
  logger().Debug("steam: candidate roots from OS", {F("candidate_steam_roots", candidates)});
  std::set<std::string> added;
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (added.insert(p).second) out.push_back(p);
  };
  for (const std::string& root : candidates) {
    if (!isDir(root)) {
      logger().Debug("steam: candidate root not present, skipping", {F("steam_root", root)});
      continue;
    }
    std::string vdf = LibraryFoldersVDFPath(root);
    auto paths = readLibraryPathsFromVDF(vdf);
    // A missing or unreadable vdf is only logged. The root is still added below, so a root without
    // the file is still scanned.
    if (!paths) {
      logger().Debug("steam: read libraryfolders.vdf failed", {Err(paths.error()), F("vdf_path", vdf)});
    } else {
      logger().Debug("steam: parsed libraryfolders.vdf", {F("vdf_path", vdf), F("vdf_paths", *paths)});
      for (const std::string& p : *paths) {
        // Cleaning makes "/x/" and "/x", or "a//b" and "a/b", collide as repeats; empty entries
        // are dropped.
        std::string cleaned = path::Clean(p);
        if (!p.empty()) add(cleaned);
      }
    }
    // The root is added as spelled, so a linked root and its target both appear, and their games
    // are reported once per spelling.
    add(root);
  }
  return out;
}

std::vector<std::string> LibraryRoots(const Getenv& getenv) { return discoverLibraryRoots(getenv); }

// Only the root's existence is checked; its userdata folder may be missing.
std::vector<std::string> UserdataRoots(const Getenv& getenv) {
  std::set<std::string> added;
  std::vector<std::string> out;
  for (const std::string& root : SteamRoots(getenv)) {
    if (!isDir(root)) continue;
    std::string p = UserdataPath(root);
    if (added.insert(p).second) out.push_back(p);
  }
  return out;
}

Result<std::vector<DiscoveredGame>> scanLibraryRoot(const std::string& library) {
  std::string steamapps = SteamappsPath(library);
  // A library without steamapps is an empty success rather than an error, so a path given in the
  // options that does not exist adds nothing.
  if (!isDir(steamapps)) {
    logger().Debug("steam: steamapps dir missing, skipping library root", {F("steamapps", steamapps)});
    return std::vector<DiscoveredGame>{};
  }
  auto entries = installfinder::ReadDirSorted(steamapps);
  if (!entries) return Fail(Errorf("read steamapps %s: %w", steamapps, entries.error()));

  std::vector<DiscoveredGame> games;
  int seen = 0;
  int failed = 0;
  for (const auto& e : *entries) {
    // The match is case-sensitive: "appmanifest_20.ACF" and "Appmanifest_30.acf" are skipped, as
    // are directories with a matching name.
    if (e.is_dir || !e.name.starts_with("appmanifest_") || !e.name.ends_with(".acf")) continue;
    ++seen;
    std::string manifest = path::Join(steamapps, e.name);
    auto fd = openRead(manifest);
    if (!fd) {
      logger().Debug("steam: open appmanifest failed", {Err(fd.error()), F("manifest", manifest)});
      ++failed;
      continue;
    }
    Result<AppManifest> m = readWith(*fd, manifest, parseAppManifestACF);
    // Closes the manifest before the next one is opened, so at most one manifest descriptor is
    // held at a time.
    fd->reset();
    // A manifest that parses but has no installdir counts as failed and yields no game.
    if (m && !m->install_dir.empty()) {
      DiscoveredGame g{m->app_id, GameDir(library, m->install_dir)};
      logger().Debug("steam: appmanifest parsed",
                     {F("steam_app_id", g.SteamAppID), F("installdir", m->install_dir), F("game_dir", g.GameDir)});
      games.push_back(std::move(g));
      continue;
    }
    std::vector<Field> fields;
    // The error field is added only when parsing failed, so a manifest that merely lacks
    // installdir logs no "error".
    if (!m) fields.push_back(Err(m.error()));
    fields.push_back(F("manifest", manifest));
    fields.push_back(F("installdir", m ? m->install_dir : std::string()));
    logger().Log(LogLevel::kDebug, "steam: parse appmanifest failed or missing installdir", std::move(fields));
    ++failed;
  }
  logger().Debug("steam: scanLibraryRoot summary",
                 {F("library_root", library), F("manifests_seen", seen), F("manifests_parse_failed", failed),
                  F("games_found", static_cast<int64_t>(games.size()))});
  return games;
}

DiscoverResult Discover(const Context& ctx, const std::optional<DiscoverOpts>& opts, const Getenv& getenv) {
  bool overridden = opts && !opts->LibraryRoots.empty();
  std::vector<std::string> libraries = overridden ? opts->LibraryRoots : LibraryRoots(getenv);
  logger().Info("steam: discovered library roots", {F("library_roots", libraries), F("overridden", overridden)});
  DiscoverResult result;
  for (const std::string& lib : libraries) {
    // Cancellation is checked before each library, so a library scan that has begun runs to its
    // end.
    if (Error err = ctx.Err()) {
      result.err = err;
      return result;
    }
    auto games = scanLibraryRoot(lib);
    if (!games) {
      logger().Warn("steam: scan library root failed", {Err(games.error()), F("library_root", lib)});
      // The first steamapps folder that cannot be listed stops the scan; games from earlier
      // libraries stay in result.games.
      result.err = games.error();
      return result;
    }
    logger().Debug("steam: library root scanned",
                   {F("library_root", lib), F("count", static_cast<int64_t>(games->size()))});
    for (auto& g : *games) result.games.push_back(std::move(g));
  }
  return result;
}

}  // namespace vn::steam
