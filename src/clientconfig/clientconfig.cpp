/*
 * Loads the optional "config.json" from a configuration folder and merges it with the environment
 * and the built-in defaults into a state folder and a backend address. DecodeFile turns the file's
 * text into a File, LoadConfig adds the missing-file case, and Resolve layers the three sources,
 * first non-empty value winning.
 */
#include "clientconfig/clientconfig.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "platform/statedir/statedir.h"

#ifndef VN_DEFAULT_API_URL
// Used only when the build defines no VN_DEFAULT_API_URL of its own.
#define VN_DEFAULT_API_URL "https://api.varnel.invalid/"
#endif

namespace vn::clientconfig {

const char* const kDefaultAPIURL = VN_DEFAULT_API_URL;

namespace {

// Both keys are optional: an absent key leaves its member empty, while a value of the wrong type
// fails the whole decode.
Result<File> DecodeFile(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (Error err = ExpectObject(*doc, "config.json")) return Fail(err);
  File file;
  auto api = ReadString(*doc, "api_url");
  if (!api) return Fail(api.error());
  auto state = ReadString(*doc, "state_dir");
  if (!state) return Fail(state.error());
  file.APIURL = api->value_or("");
  file.StateDir = state->value_or("");
  return file;
}

}  // namespace

Result<std::optional<File>> LoadConfig(const std::string& config_dir) {
  auto data = ReadFile(path::Join(config_dir, "config.json"));
  if (!data) {
    if (Is(data.error(), ENOENT)) return std::optional<File>();
    return Fail(data.error());
  }
  auto file = DecodeFile(*data);
  if (!file) return Fail(file.error());
  return std::optional<File>(std::move(*file));
}

Resolved Resolve(const std::string& config_dir) {
  File file;
  // A read or decode error and a missing file both leave `file` empty, so only the environment and
  // the defaults apply.
  if (auto loaded = LoadConfig(config_dir); loaded && *loaded) file = **loaded;

  Resolved out;
  out.StateDir = OsGetenv("VN_STATE_DIR");
  // An empty value at one level falls through to the next, so `"state_dir":""` in the file means
  // the default folder.
  if (out.StateDir.empty()) out.StateDir = file.StateDir;
  if (out.StateDir.empty()) out.StateDir = statedir::Dir();
  out.APIURL = OsGetenv("VN_API_URL");
  if (out.APIURL.empty()) out.APIURL = file.APIURL;
  if (out.APIURL.empty()) out.APIURL = kDefaultAPIURL;
  return out;
}

}  // namespace vn::clientconfig
