/*
 * Keeps window and login preferences in a JSON file. Load parses and validates the file, Encode
 * serializes a State, and Save writes Encode's output to a temporary file, flushes it and renames
 * it over the target. Encode leaves out a false skip flag and empty strings, and Load leaves any
 * absent key at State's default.
 */
#include "guistate/guistate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"

namespace vn::guistate {

std::optional<State> Load(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  auto doc = ParseJson(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  State s;
  // An empty outer result rejects the whole file, while an empty inner result means the key is
  // absent and the default stays.
  auto num = [&](const char* key, int64_t& out) {
    auto v = ReadInt(*doc, key);
    if (!v) return false;
    if (*v) out = **v;
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto v = ReadBool(*doc, key);
    if (!v) return false;
    if (*v) out = **v;
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    auto v = ReadString(*doc, key);
    if (!v) return false;
    if (*v) out = **v;
    return true;
  };
  if (!num("window_x", s.WindowX) || !num("window_y", s.WindowY) || !num("window_width", s.WindowWidth) ||
      !num("window_height", s.WindowHeight) || !flag("maximized", s.Maximized) ||
      !flag("skip_stop_confirm", s.SkipStopConfirm) || !text("last_login_email", s.LastLoginEmail) ||
      !text("steam_user_id", s.SteamUserID) || !text("auto_contribute", s.AutoContribute)) {
    return std::nullopt;
  }
  // A stored width of 799 or a height of 499 discards the whole state, not just the size.
  if (s.WindowWidth < 800 || s.WindowHeight < 500) return std::nullopt;
  return s;
}

std::string Encode(const State& s) {
  JsonWriter w;
  w.BeginObject();
  w.Member("window_x", s.WindowX).Member("window_y", s.WindowY);
  w.Member("window_width", s.WindowWidth).Member("window_height", s.WindowHeight);
  w.Member("maximized", s.Maximized);
  if (s.SkipStopConfirm) w.Member("skip_stop_confirm", true);
  if (!s.LastLoginEmail.empty()) w.Member("last_login_email", s.LastLoginEmail);
  if (!s.SteamUserID.empty()) w.Member("steam_user_id", s.SteamUserID);
  if (!s.AutoContribute.empty()) w.Member("auto_contribute", s.AutoContribute);
  w.EndObject();
  return w.Take();
}

Error Save(const std::string& path, const State& state) {
  if (Error err = MkdirAll(path::Dir(path), 0700)) return Errorf("guistate: create dir: %w", err);
  std::string bytes = Encode(state);
  std::string tmp = path + ".tmp";
  // Writing to a sibling temp file means a failed write never touches the existing file, and
  // O_TRUNC clears any leftover temp contents.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("guistate: open tmp: %w", Error::Sys("open", tmp, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    // write may store fewer bytes than asked, so the loop advances off by what was written and
    // retries after EINTR.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::Sys("write", tmp, errno);
      ::close(fd);
      return Errorf("guistate: write tmp: %w", err);
    }
    off += static_cast<size_t>(n);
  }
  // Flushing before the rename keeps the renamed file from pointing at data not yet on disk.
  if (::fsync(fd) != 0) {
    Error err = Error::Sys("sync", tmp, errno);
    ::close(fd);
    return Errorf("guistate: fsync tmp: %w", err);
  }
  if (::close(fd) != 0) return Errorf("guistate: close tmp: %w", Error::Sys("close", tmp, errno));
  // rename replaces the target in one step, and if it fails the temp file stays behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("guistate: rename: %w", Error::Sys("rename", tmp + " " + path, errno));
  }
  return kOk;
}

}  // namespace vn::guistate
