/*
 * Serves a source's bytes from memory, owned either by a vector handed in or by an array that
 * hold() fills. Both constructors point data_ at the owned bytes, so read_at and bytes() work
 * alike for either.
 */
#include "common/held_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/memory_rule.h"
#include "platform/platform.h"

namespace quorvanta {

// data_ and size_ are taken from vector_, because the move has emptied bytes; this needs vector_
// declared before them.
HeldSource::HeldSource(std::vector<std::uint8_t> bytes, std::string name)
    : vector_(std::move(bytes)), data_(vector_.data()), size_(vector_.size()), name_(std::move(name)) {}

HeldSource::HeldSource(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size, std::string name)
    : array_(std::move(bytes)), data_(array_.get()), size_(size), name_(std::move(name)) {}

std::unique_ptr<HeldSource> HeldSource::hold(ByteSource& source, std::uint64_t slack) {
  const std::uint64_t size = source.size();
  if (size > SIZE_MAX || !memory_can_hold(size + slack)) return nullptr;
  // One byte at least, so that an empty source still has bytes() to point at.
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(static_cast<std::size_t>(size), 1));
  // Read at random afterwards, block by block.
  platform::advise_large_pages(bytes.get(), static_cast<std::size_t>(size));
  source_read_exact(source, 0, bytes.get(), static_cast<std::size_t>(size));
  return std::unique_ptr<HeldSource>(new HeldSource(std::move(bytes), static_cast<std::size_t>(size), source.name()));
}

std::size_t HeldSource::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (offset >= size_) return 0;
  // The minimum is taken in 64 bits before narrowing: with 10 bytes held, 4 wanted at offset 8
  // give 2.
  const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  std::memcpy(buffer, data_ + offset, got);
  return got;
}

}  // namespace quorvanta
