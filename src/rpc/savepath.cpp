/*
 * Turns the backend's save-location path into the protocol form. File and dir are copied as they
 * are; the files and dirs members survive only when their raw JSON is a single string.
 */
#include "rpc/savepath.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vn::rpc {
namespace {

// Gives nullopt when the raw text does not parse or decodes to anything but a JSON string, such as
// an object or an array.
std::optional<std::string> PatternText(const openapi::RawUnion& member) {
  auto parsed = RawJson::Parse(member.Raw());
  if (!parsed) return std::nullopt;
  auto decoded = parsed->Decode();
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

}  // namespace

protocol::BackendSavePath BackendSavePathOf(const openapi::GameSaveLocationPath& path) {
  protocol::BackendSavePath out;
  out.file = path.File;
  out.dir = path.Dir;
  if (path.Files) out.files = PatternText(*path.Files);
  if (path.Dirs) out.dirs = PatternText(*path.Dirs);
  return out;
}

}  // namespace vn::rpc
