/*
 * Serves byte ranges out of memory or a callback, and gives sequential readers a movable window
 * over either kind of source. SourceReader keeps its cursor between the window's two ends: a
 * source with bytes() is one fixed window, others are loaded a buffer at a time by refill().
 * Running out of window leads to refill(), whose failure reads as the end.
 */
#include "common/byte_stream.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"

namespace quorvanta {

std::size_t MemorySource::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (offset >= size_) return 0;
  // The check above keeps the subtraction from wrapping; with size 10, offset 8 and length 4, 2
  // bytes are copied.
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  std::memcpy(buffer, data_ + offset, got);
  return got;
}

std::size_t CallbackSource::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (offset >= size_) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  // A function that claims more than was asked for is taken at its word
  // only as far as the buffer goes.
  return std::min(read_(offset, buffer, wanted), wanted);
}

void MemorySink::append(const void* data, std::size_t length) { bytes_.append(static_cast<const char*>(data), length); }

}  // namespace quorvanta

namespace quorvanta {

void source_ended_early(const ByteSource& source) {
  throw_error(ErrorCode::cant_read, ErrorDetail::source_ended_early, source.name());
}

void source_read_exact(ByteSource& source, std::uint64_t offset, void* buffer, std::size_t length) {
  // A zero-length read succeeds at any offset without touching the source.
  if (length == 0) return;
  if (source.read_at(offset, buffer, length) != length) {
    source_ended_early(source);
  }
}

SourceReader::SourceReader(ByteSource& source, std::uint64_t position)
    : source_(source), whole_(source.bytes() != nullptr) {
  if (const std::uint8_t* bytes = source.bytes()) {
    base_ = bytes;
    end_ = bytes + source.size();
  }
  next_ = base_;
  seek(position);
}

void SourceReader::seek(std::uint64_t position) {
  if (whole_) {
    // The whole source is the window; past its end reads as the end.
    const std::uint64_t size = source_.size();
    next_ = base_ + std::min(position, size);
    return;
  }
  const std::uint64_t held = static_cast<std::uint64_t>(end_ - base_);
  // The window's end counts as inside: next_ then equals end_, and the next read refills from
  // there.
  if (position >= window_start_ && position <= window_start_ + held) {
    next_ = base_ + (position - window_start_);
    return;
  }
  // Leaves an empty window at the new position; nothing is read until bytes are asked for.
  window_start_ = position;
  base_ = next_ = end_ = buffer_.get();
}

bool SourceReader::refill() {
  if (whole_) return false;
  if (buffer_ == nullptr) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  // Taken before the window moves, since position() is computed from the fields overwritten below.
  const std::uint64_t at = position();
  // A position at or past the end yields 0 without a read, just as a failed read does.
  const std::size_t got = at < source_.size() ? source_.read_at(at, buffer_.get(), kBufferSize) : 0;
  window_start_ = at;
  base_ = next_ = buffer_.get();
  end_ = base_ + got;
  return got > 0;
}

int SourceReader::read_byte_slowly() {
  if (!refill()) return -1;
  return *next_++;
}

const std::uint8_t* SourceReader::peek(std::size_t& available) {
  if (next_ == end_ && !refill()) {
    available = 0;
    return next_;
  }
  available = static_cast<std::size_t>(end_ - next_);
  return next_;
}

}  // namespace quorvanta
