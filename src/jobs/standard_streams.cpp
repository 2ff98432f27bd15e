#include "jobs/standard_streams.h"

#include <vector>

#include "common/error.h"
#include "common/limits.h"
#include "platform/platform.h"

namespace quorvanta {

HeldSource stdin_read_whole(std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kPiece = 1 << 20;
  for (;;) {
    std::size_t at = bytes.size();
    bytes.resize(at + kPiece);
    int error = 0;
    std::int64_t got = platform::stdin_read(bytes.data() + at, kPiece, error);
    if (got < 0) throw_error(ErrorCode::cant_read, ErrorDetail::read_failed, kStdinName, error);
    bytes.resize(at + static_cast<std::size_t>(got));
    // How much more there is is not read to be told.
    if (bytes.size() >= limit) {
      throw Error(ErrorCode::too_big, ErrorDetail::file_too_big, kStdinName)
          .with_limit(static_cast<std::int64_t>(limit));
    }
    if (got == 0) break;
  }
  bytes.shrink_to_fit();
  return HeldSource(std::move(bytes), kStdinName);
}

void StdoutSink::commit() {
  const std::string& bytes = held_.bytes();
  int error = 0;
  if (!platform::stdout_write(bytes.data(), bytes.size(), error)) {
    throw_error(ErrorCode::cant_write, ErrorDetail::stdout_write_failed, kStdoutName, error);
  }
  held_.commit();
}

}  // namespace quorvanta
