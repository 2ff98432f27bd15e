#include "common/limits.h"

#include "common/error.h"

namespace quorvanta {

std::uint32_t size_below_limit(std::uint64_t size, std::string_view name, const char* message) {
  if (size >= kMaxFileSize) throw_error(ErrorCode::too_big, message, name);
  return static_cast<std::uint32_t>(size);
}

}  // namespace quorvanta
