// A tar stream of POSIX ustar headers that carry only name, size, mode and type (owners and time
// zero). A name that does not fit the ustar name and prefix fields, or is not ASCII, and a size
// of 8 GiB or more go into a PAX extended header placed before the entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "snapshot/sink.h"

namespace vn::snapshot {

class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // Starts an entry; the previous one must have received all its bytes.
  Error WriteHeader(std::string_view name, int64_t size, uint32_t mode, char type);
  // Content of the current entry; more than its size is an error.
  Error Write(std::string_view data);
  // Pads the last entry and writes the two zero blocks that end the stream.
  Error Close();

 private:
  Error FinishEntry();

  ByteSink& out_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
};

}  // namespace vn::snapshot
