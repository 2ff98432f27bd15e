/*
 * Narrows a 64-bit file size to 32 bits and throws from 0x80000000 up, so 0x7FFFFFFF is the
 * largest result.
 */
#include "common/limits.h"

#include <string>

#include "common/error.h"

namespace quorvanta {

std::uint32_t size_below_limit(std::uint64_t size, std::string_view name) {
  if (size >= kMaxFileSize) {
    throw Error(ErrorCode::too_big, ErrorDetail::file_too_big, name)
        .with_actual(static_cast<std::int64_t>(size))
        .with_limit(static_cast<std::int64_t>(kMaxFileSize));
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace quorvanta
