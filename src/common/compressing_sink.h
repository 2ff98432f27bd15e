// What the gzip and xz sinks share: a sink that compresses what it is given
// into another sink, which it does not own.
//
// Records arrive a few bytes at a time; they are gathered into pieces of
// 64 KiB before the compressor sees them. `appended()` counts the bytes
// given, not those written. `commit` ends the compressed stream, then
// commits the inner sink; `discard` discards it. Errors of the inner sink
// pass through as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_stream.h"

namespace quorvanta {

class CompressingSink : public ByteSink {
 public:
  explicit CompressingSink(ByteSink& inner);
  CompressingSink(const CompressingSink&) = delete;
  CompressingSink& operator=(const CompressingSink&) = delete;

  const std::string& name() const final { return inner_.name(); }
  void append(const void* data, std::size_t length) final;
  std::uint64_t appended() const final { return appended_; }
  void commit() final;
  void discard() noexcept final { inner_.discard(); }

 protected:
  static constexpr std::size_t kPiece = 64 * 1024;

  // Compresses `length` bytes at `data` and appends what comes out to
  // inner(); with `finish`, ends the stream after them.
  virtual void compress(const std::uint8_t* data, std::size_t length, bool finish) = 0;
  ByteSink& inner() { return inner_; }

 private:
  ByteSink& inner_;
  std::vector<std::uint8_t> pending_;  // given bytes not yet compressed
  std::uint64_t appended_ = 0;
};

}  // namespace quorvanta
