// The capture preview of the layout editor.
#include "base/json.h"
#include "methods.h"

namespace vn::gui {

Result<std::string> PreviewLayoutDiscover(const std::string& root, const std::string& body) {
  Frame f("PreviewLayoutDiscover", {F("root", root), F("body_bytes", body.size())});
  JsonWriter w;
  w.BeginObject().Member("resolved_root", root).Key("saves").BeginArray().EndArray();
  w.Member("overflow", false).Member("total_saves", 0).Member("notice", "Cannot preview (compile failed)");
  w.Member("collision_drops", 0).Member("empty_identity_drops", 0).Member("name_problems", 0);
  w.Key("colliding_identities").BeginArray().EndArray().Member("colliding_truncated", false).EndObject();
  return w.Take();
}

}  // namespace vn::gui
