// The layout editor's capture preview.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::gui {

struct PreviewFile {
  std::string path;  // for display: relative to the save, or the base name
  bool captured = false;
};

struct PreviewSave {
  std::string save_id;  // the save's identity, as monitoring would name it
  std::string name;
  bool name_error = false;
  std::string relpath;
  std::vector<PreviewFile> files;
  bool files_overflow = false;
  int64_t total_files = 0;
  std::string files_error;
};

struct PreviewResult {
  std::string resolved_root;
  std::vector<PreviewSave> saves;
  bool overflow = false;
  int64_t total_saves = 0;
  std::string notice;
  int64_t collision_drops = 0;
  int64_t empty_identity_drops = 0;
  int64_t name_problems = 0;
  std::vector<std::string> colliding_identities;
  bool colliding_truncated = false;
};

// What a preview returns at most; it still reads and counts everything.
struct PreviewLimits {
  size_t saves = 20;
  size_t files = 50;
  size_t colliding = 5;
};

// Runs discovery and payload selection of `body` (a layout as JSON text) on `root`. Never fails:
// problems become the notice. `superseded` is asked between steps; when it says yes the preview
// stops early with the notice "Preview superseded".
PreviewResult PreviewLayout(const std::string& root, const std::string& body, const PreviewLimits& limits,
                            const std::function<bool()>& superseded);
std::string EncodePreview(const PreviewResult& r);

// The bound method: a newer preview supersedes every running one.
Result<std::string> PreviewLayoutDiscover(const std::string& root, const std::string& body);

}  // namespace vn::gui
