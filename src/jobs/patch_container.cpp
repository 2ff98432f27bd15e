/*
 * Tells from a file's first bytes which container it is, or which unsupported compressor its
 * signature belongs to, and unpacks containers into memory. The overloads that take a ByteSource
 * read a short prefix at offset 0 and pass just the bytes they got to the overload taking a span,
 * so both routes give one answer.
 */
#include "jobs/patch_container.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/held_source.h"

namespace quorvanta {
namespace {

// Compressors whose files this tool does not read, by the signature their
// files begin with.
struct ForeignFormat {
  std::string_view signature;
  const char* name;
};

// Each length must equal its signature's byte count and be at most kForeignSignature: no more
// bytes than that are compared, so a longer entry could never match.
constexpr ForeignFormat kForeign[] = {
    {{"\x28\xB5\x2F\xFD", 4}, "zstd"},
    {{"\x04\x22\x4D\x18", 4}, "lz4"},
    {{"7z\xBC\xAF\x27\x1C", 6}, "7-Zip"},
    {{"BZh", 3}, "bzip2"},  // then the block size, a digit 1 to 9
};

}  // namespace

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

const char* container_foreign(ByteSource& stored) {
  std::array<std::uint8_t, kForeignSignature> start{};
  const std::size_t got = stored.read_at(0, start.data(), start.size());
  return container_foreign(std::span<const std::uint8_t>(start.data(), got));
}

const char* container_foreign(std::span<const std::uint8_t> start) {
  const std::size_t got = std::min(start.size(), kForeignSignature);
  const std::string_view begins(reinterpret_cast<const char*>(start.data()), got);
  for (const ForeignFormat& format : kForeign) {
    if (!begins.starts_with(format.signature)) continue;
    // The length is tested first so that begins[3] exists: BZh9 is named, BZh0 and a bare
    // three-byte BZh are not.
    if (format.signature == "BZh" && (got < 4 || begins[3] < '1' || begins[3] > '9')) continue;
    return format.name;
  }
  return nullptr;
}

}  // namespace quorvanta
