// The limits every copy of the tool keeps, and the one check of a file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvanta {

// A path field holds at most this many bytes.
inline constexpr std::size_t kMaxPathLength = 1023;

// Files of this size or more are refused: offsets in a patch are 32 bits and
// sizes are handled as signed 32-bit numbers by every copy of the tool.
inline constexpr std::uint64_t kMaxFileSize = 0x80000000u;  // 2 GiB

// The refusal of an input that is too large to be patched.
inline constexpr const char* kFileTooBig = "\"%s\" is 2 GiB or larger; only files below 2 GiB can be patched.\n";

// The refusal of a compressed patch whose content reaches kMaxFileSize: a
// few KB of compressed data can expand to terabytes.
inline constexpr const char* kContentTooBig =
    "\"%s\" is damaged: it decompresses to 2 GiB or more, larger than any patch. Nothing was saved.\n";

// `size` as a 32-bit size when it is below kMaxFileSize; otherwise throws
// Error(too_big) with `message` (one "%s", given `name`).
std::uint32_t size_below_limit(std::uint64_t size, std::string_view name, const char* message = kFileTooBig);

}  // namespace quorvanta
