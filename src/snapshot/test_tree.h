// Test helper: builds small file trees from one-line descriptions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace vn::snapshot::testing {

// Each item is "dir/", "file=content", "link->target" or "fifo|"; parents are created as needed.
inline void MakeTree(const std::string& root, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    std::string rel = item, content, target;
    enum { kFile, kDir, kLink, kFifo } kind = kFile;
    if (auto eq = item.find('='); eq != std::string::npos) {
      rel = item.substr(0, eq);
      content = item.substr(eq + 1);
    } else if (auto arrow = item.find("->"); arrow != std::string::npos) {
      rel = item.substr(0, arrow);
      target = item.substr(arrow + 2);
      kind = kLink;
    } else if (item.ends_with("/")) {
      rel = item.substr(0, item.size() - 1);
      kind = kDir;
    } else if (item.ends_with("|")) {
      rel = item.substr(0, item.size() - 1);
      kind = kFifo;
    }
    std::string p = root + "/" + rel;
    if (Error err = MkdirAll(kind == kDir ? p : path::Dir(p), 0755)) throw std::runtime_error(err.Text());
    bool ok = true;
    switch (kind) {
      case kDir: break;
      case kFile: ok = !AtomicWriteFileNoDirSync(p, content, 0644); break;
      case kLink: ok = ::symlink(target.c_str(), p.c_str()) == 0; break;
      case kFifo: ok = ::mkfifo(p.c_str(), 0644) == 0; break;
    }
    if (!ok) throw std::runtime_error("cannot create " + p);
  }
}

// Sets the modification time of `path` (links not followed).
inline void SetMtime(const std::string& path, int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat " + path);
}

}  // namespace vn::snapshot::testing

#include <stdio.h>
#include <sys/wait.h>

namespace vn::snapshot::testing {

// Runs `command` with /bin/sh and returns its standard output; `status` gets the exit status.
inline std::string RunShell(const std::string& command, int* status = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen " + command);
  std::string out;
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace vn::snapshot::testing
