// Payload selection: which files and folders of one discovered save entry belong to its snapshot,
// each with the path it has inside the archive.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "snapshot/records.h"

namespace vn::snapshot {

// One entry of a payload. ArchivePath is "save/" followed by the path relative to the entry's
// parent folder, with a trailing "/" for folders. AbsPath is set for every file and every folder
// except the root entry "save/".
struct PayloadEntry {
  std::string ArchivePath;
  std::string AbsPath;
  bool IsDir = false;

  friend bool operator==(const PayloadEntry&, const PayloadEntry&) = default;
};

// True for names left by an interrupted or running restore (never payload): names ending in
// ".__vn_tmp_old__" or ".__vn_tmp_new__", or beginning with "vn-restore-".
bool IsRestoreArtifact(std::string_view name);

// The payload of the entry at `entry_path` (a folder or a regular file) under the given clauses,
// in scan order, starting with "save/"; every archive path appears once (the first occurrence
// wins). Links are never followed. Any error ends the scan; nothing partial is returned.
Result<std::vector<PayloadEntry>> ScanPayload(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                              const std::vector<PayloadClause>& excludes);

// The payload as a snapshot build uses it: every entry once, sorted by archive path in ascending
// byte order and starting with "save/", each with the type and modification time its scan saw.
// The archive paths share one block of text and the absolute paths are made from them on demand,
// so a save of many small files costs a few dozen bytes per file.
class PayloadList {
 public:
  size_t size() const { return items_.size(); }
  std::string_view ArchivePath(size_t i) const {
    return std::string_view(text_).substr(items_[i].offset, items_[i].length);
  }
  // The absolute path; empty for "save/".
  std::string AbsPath(size_t i) const;
  bool IsDir(size_t i) const { return items_[i].is_dir; }
  // The modification time the scan saw, or the one recorded by SetMtime since.
  Time Mtime(size_t i) const;
  void SetMtime(size_t i, Time t);

 private:
  friend class PayloadListBuilder;
  struct Item {
    int64_t mtime_seconds = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    int32_t mtime_nanos = 0;
    bool is_dir = false;
  };
  std::string anchor_;  // the entry's parent folder
  std::string text_;
  std::vector<Item> items_;
};

// ScanPayload's entries as a PayloadList. `each`, when given, runs at every path the scan takes,
// before the scan reads it; an error it returns ends the scan with that error (a caller's stop).
Result<PayloadList> ScanPayloadList(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                    const std::vector<PayloadClause>& excludes,
                                    const std::function<Error(const std::string& path)>& each = nullptr);

// The absolute paths of the payload's files in scan order (folders left out), or the scan's error.
Result<std::vector<std::string>> PayloadPaths(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                              const std::vector<PayloadClause>& excludes);

struct NewestMtime {
  Time Newest;         // the newest modification time among the regular files
  bool Found = false;  // false when no path was a regular file
};

// The newest modification time of the regular files among `paths`, each examined without
// following a link. Failure: "stat %s: %w".
Result<NewestMtime> PayloadMaxMtimePaths(const std::vector<std::string>& paths);

// PayloadMaxMtimePaths over PayloadPaths in one scan: the newest modification time of the
// payload's regular files as the scan saw them, or the scan's error. `each`, when given, runs at
// every path the scan takes; an error it returns ends the scan with that error (a caller's stop).
Result<NewestMtime> PayloadNewestMtime(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                       const std::vector<PayloadClause>& excludes,
                                       const std::function<Error(const std::string& path)>& each = nullptr);

// The modification time recorded in `st`.
Time MtimeOf(const struct stat& st);

}  // namespace vn::snapshot
