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

// `size` as a 32-bit size when it is below kMaxFileSize; otherwise throws
// Error(too_big, file_too_big) naming `name`, with the size and the limit.
std::uint32_t size_below_limit(std::uint64_t size, std::string_view name);

}  // namespace quorvanta
