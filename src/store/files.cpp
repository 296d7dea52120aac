/*
 * Implements the module's disk writes: encoded JSON is written at mode 0600 through the atomic
 * file replace, and the file it replaces can first be copied to its ".bak" sibling.
 */
#include "store/files.h"

#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace vn::store {

Error atomicWriteBytes(const std::string& path, std::string_view bytes) { return AtomicWriteFile(path, bytes, 0600); }

Error atomicWriteJSON(const std::string& path, const Result<std::string>& encoded) {
  if (!encoded) return Errorf("atomic write: marshal: %w", encoded.error());
  return atomicWriteBytes(path, *encoded);
}

Error rotateBackup(const std::string& path) {
  auto st = Stat(path);
  if (!st) {
    // A missing file leaves nothing to back up.
    if (Is(st.error(), ENOENT)) return kOk;
    return st.error();
  }
  return CopyFile(path, path + ".bak", 0600);
}

}  // namespace vn::store
