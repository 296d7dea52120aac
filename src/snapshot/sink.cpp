/*
 * Byte sinks that hand data on: FdSink writes to a descriptor, while CappedSink and Lz4FrameSink
 * pass their output to the sink they were built on. CappedSink counts what it passes and refuses
 * whole writes past its cap. Lz4FrameSink compresses into an LZ4 frame through one output buffer
 * kept in its State, and needs Begin, then any number of Write calls, then Close.
 */
#include "snapshot/sink.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <lz4frame.h>

#include "base/format.h"
#include "snapshot/errors.h"

namespace vn::snapshot {

Error FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // Interrupted writes are retried; a partial write drops only the bytes already written, and
      // the loop goes on with the rest.
      if (errno == EINTR) continue;
      return Error::Sys("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error CappedSink::Write(std::string_view data) {
  // Testing the size first keeps cap_ - data.size() from wrapping below zero. With cap 10 and 6
  // bytes passed, 4 more pass (6 > 6 is false); after that, 1 more is refused (10 > 9).
  if (data.size() > cap_ || total_ > cap_ - data.size()) return ErrSnapshotTooLarge;
  if (Error err = next_.Write(data)) return err;
  // Counted only after the next sink has accepted the bytes.
  total_ += data.size();
  return {};
}

namespace {
// Input is handed to the library in pieces of one block at most, so the output buffer stays
// bounded by one block's worst case.
constexpr size_t kChunk = 4 << 20;

Error Lz4Error(size_t code) { return Error::New(std::string("lz4: ") + LZ4F_getErrorName(code)); }
}  // namespace

struct Lz4FrameSink::State {
  LZ4F_cctx* ctx = nullptr;
  LZ4F_preferences_t prefs{};
  // Left uninitialised: only the part that compressed output reaches is ever touched.
  std::unique_ptr<char[]> out;
  size_t out_size = 0;
};

Lz4FrameSink::Lz4FrameSink(ByteSink& next) : next_(next), s_(std::make_unique<State>()) {}

Lz4FrameSink::~Lz4FrameSink() {
  if (s_->ctx != nullptr) LZ4F_freeCompressionContext(s_->ctx);
}

Error Lz4FrameSink::Begin() {
  size_t rc = LZ4F_createCompressionContext(&s_->ctx, LZ4F_VERSION);
  if (LZ4F_isError(rc)) {
    // Cleared so the destructor does not free a context that was never created.
    s_->ctx = nullptr;
    return Lz4Error(rc);
  }
  LZ4F_preferences_t& p = s_->prefs;
  p.frameInfo.blockSizeID = LZ4F_max4MB;
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  p.frameInfo.frameType = LZ4F_frame;
  p.frameInfo.contentSize = 0;
  p.frameInfo.dictID = 0;
  p.compressionLevel = 0;  // the default fast level
  p.autoFlush = 0;
  // Large enough for the frame header or for the output of one kChunk piece, so every call writes
  // its output in one go.
  s_->out_size = std::max<size_t>(LZ4F_compressBound(kChunk, &p), LZ4F_HEADER_SIZE_MAX);
  s_->out = std::make_unique_for_overwrite<char[]>(s_->out_size);
  rc = LZ4F_compressBegin(s_->ctx, s_->out.get(), s_->out_size, &p);
  if (LZ4F_isError(rc)) return Lz4Error(rc);
  return next_.Write(std::string_view(s_->out.get(), rc));
}

Error Lz4FrameSink::Write(std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kChunk);
    size_t rc = LZ4F_compressUpdate(s_->ctx, s_->out.get(), s_->out_size, data.data(), n, nullptr);
    if (LZ4F_isError(rc)) return Lz4Error(rc);
    // With autoFlush off, the library may keep the input buffered and return 0, leaving nothing to
    // pass on.
    if (rc > 0) {
      if (Error err = next_.Write(std::string_view(s_->out.get(), rc))) return err;
    }
    data.remove_prefix(n);
  }
  return {};
}

Error Lz4FrameSink::Close() {
  size_t rc = LZ4F_compressEnd(s_->ctx, s_->out.get(), s_->out_size, nullptr);
  if (LZ4F_isError(rc)) return Lz4Error(rc);
  return next_.Write(std::string_view(s_->out.get(), rc));
}

}  // namespace vn::snapshot
