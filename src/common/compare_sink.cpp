/*
 * Checks appended bytes against a reference through a SourceReader, in runs as long as both sides
 * have in memory.
 */
#include "common/compare_sink.h"

#include <algorithm>
#include <cstring>

namespace quorvanta {

CompareSink::CompareSink(ByteSource& reference) : reference_(reference), reader_(reference) {}

void CompareSink::append(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Counted even after a mismatch, so appended() stays the full length given.
  appended_ += length;
  while (length > 0 && !differs_) {
    std::size_t available = 0;
    const std::uint8_t* held = reader_.peek(available);
    const std::size_t n = std::min(length, available);
    // No bytes available means the reference ended early or couldn't be read.
    if (n == 0 || std::memcmp(held, bytes, n) != 0) {
      differs_ = true;
      break;
    }
    reader_.skip(n);
    bytes += n;
    length -= n;
  }
}

}  // namespace quorvanta
