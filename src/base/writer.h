// A byte sink that log records and other streams are written onto.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vn {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` (or fails); returns the number of bytes written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Writes onto a file descriptor it does not own. A reader that went away (EPIPE) never raises
// SIGPIPE in this process: the write just fails.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace vn
