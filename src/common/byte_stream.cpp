#include "common/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace quorvanta {

std::size_t MemorySource::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (offset >= size_) return 0;
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  std::memcpy(buffer, data_ + offset, got);
  return got;
}

void MemorySink::append(const void* data, std::size_t length) {
  bytes_.append(static_cast<const char*>(data), length);
}

}  // namespace quorvanta
