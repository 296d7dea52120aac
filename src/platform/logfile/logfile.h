// The log file of vn-service and vn-gui: appends records and rotates only on request, moving the
// current file aside under a time-stamped name. Rotated files are never deleted.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "base/writer.h"

namespace vn::logfile {

// Returned by Write and Rotate once the writer has no open file: "file already closed".
extern const Error ErrClosed;

class RotatableWriter : public Writer {
 public:
  ~RotatableWriter() override;

  // Appends `data` to the current file.
  Result<size_t> Write(std::string_view data) override;
  // Moves the file to Path() + "." + now() in UTC as yyyymmdd-hhmmss (".1", ".2", ... appended
  // while that name is taken) and opens a new file at Path(). Returns the rotated name; after a
  // failed reopen both the name and the error are set.
  std::pair<std::string, Error> Rotate(const std::function<Time()>& now);
  Error Close();
  const std::string& Path() const { return path_; }

  // Seam for tests: replaces rename(2) (returns 0 or an errno value).
  void SetRenameForTest(std::function<int(const std::string&, const std::string&)> rename);

 private:
  friend Result<std::shared_ptr<RotatableWriter>> Open(const std::string& path);
  RotatableWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int Reopen() const;

  mutable std::mutex mu_;
  int fd_ = -1;  // -1 when absent
  const std::string path_;
  std::function<int(const std::string&, const std::string&)> rename_;
};

// Creates the folder of `path` (mode 0700) and opens `path` for appending, creating it with mode
// 0600. Errors: "logfile: mkdir %q: %w", "logfile: open %q: %w".
Result<std::shared_ptr<RotatableWriter>> Open(const std::string& path);

}  // namespace vn::logfile
