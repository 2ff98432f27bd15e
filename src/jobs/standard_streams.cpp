#include "jobs/standard_streams.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/limits.h"
#include "platform/platform.h"

namespace quorvanta {

HeldSource stdin_read_whole(std::uint64_t limit) {
  // Read into pieces held apart, each as large as all before it, and never
  // a byte past the limit: an input of `limit` bytes or more is refused as
  // soon as its last byte that fits has arrived, holding `limit` bytes and
  // no more (growing one buffer instead would copy it at every step and, as
  // the allocator keeps freed memory, hold up to half as much again). An
  // input that ends below it is put together once.
  constexpr std::uint64_t kFirstPiece = 1 << 20;
  struct Piece {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  std::uint64_t total = 0;
  for (bool ended = false; !ended;) {
    const auto room = static_cast<std::size_t>(std::min(std::max(total, kFirstPiece), limit - total));
    Piece& piece = pieces.emplace_back(Piece{std::make_unique_for_overwrite<std::uint8_t[]>(room), 0});
    while (piece.size < room) {
      int error = 0;
      const std::int64_t got = platform::stdin_read(piece.bytes.get() + piece.size, room - piece.size, error);
      if (got < 0) throw_error(ErrorCode::cant_read, ErrorDetail::read_failed, kStdinName, error);
      if (got == 0) {
        ended = true;
        break;
      }
      piece.size += static_cast<std::size_t>(got);
    }
    total += piece.size;
    if (total >= limit) {
      throw Error(ErrorCode::too_big, ErrorDetail::file_too_big, kStdinName)
          .with_limit(static_cast<std::int64_t>(limit));
    }
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(total));
  for (Piece& piece : pieces) {
    bytes.insert(bytes.end(), piece.bytes.get(), piece.bytes.get() + piece.size);
    piece.bytes.reset();
  }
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
