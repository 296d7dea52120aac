// The byte sinks an archive is written through: a file, a byte-counting cap, an LZ4 frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace vn::snapshot {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
};

// Writes onto a descriptor it does not own.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Counts the bytes passed on and refuses, before writing any of it, a write that would take the
// total above `cap` (ErrSnapshotTooLarge).
class CappedSink : public ByteSink {
 public:
  CappedSink(ByteSink& next, uint64_t cap) : next_(next), cap_(cap) {}
  Error Write(std::string_view data) override;
  uint64_t total() const { return total_; }

 private:
  ByteSink& next_;
  uint64_t cap_;
  uint64_t total_ = 0;
};

// An LZ4 frame: version 1, independent 4 MiB blocks, no block checksums, no content size, the
// content checksum on, the library's default fast level. Begin writes the frame header, Close
// the end mark and the checksum.
class Lz4FrameSink : public ByteSink {
 public:
  explicit Lz4FrameSink(ByteSink& next);
  ~Lz4FrameSink() override;
  Lz4FrameSink(const Lz4FrameSink&) = delete;
  Lz4FrameSink& operator=(const Lz4FrameSink&) = delete;

  Error Begin();
  Error Write(std::string_view data) override;
  Error Close();

 private:
  struct State;
  ByteSink& next_;
  std::unique_ptr<State> s_;
};

}  // namespace vn::snapshot
