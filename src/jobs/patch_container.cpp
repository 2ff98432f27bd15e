#include "jobs/patch_container.h"

#include <array>

#include "common/held_source.h"

namespace quorvanta {

PatchContainer container_detect(ByteSource& stored) {
  std::array<std::uint8_t, kLongestContainerMagic> start{};
  const std::size_t got = stored.read_at(0, start.data(), start.size());
  return container_detect(std::span<const std::uint8_t>(start.data(), got));
}

std::unique_ptr<ByteSource> container_unpack(std::unique_ptr<ByteSource> stored, PatchContainer container,
                                             std::uint64_t limit) {
  if (container == PatchContainer::plain) return stored;
  return std::make_unique<HeldSource>(container_hold(*stored, container, limit));
}

}  // namespace quorvanta
