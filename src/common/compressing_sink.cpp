/*
 * Gathers small appends into pieces for the derived class's compress().
 */
#include "common/compressing_sink.h"

namespace quorvanta {

CompressingSink::CompressingSink(ByteSink& inner) : inner_(inner) { pending_.reserve(kPiece); }

void CompressingSink::append(const void* data, std::size_t length) {
  appended_ += length;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (pending_.size() + length <= kPiece) {
    pending_.insert(pending_.end(), bytes, bytes + length);
    return;
  }
  // Pending bytes go first to keep the order: 60 KiB pending plus 10 KiB new makes two calls, 60
  // then 10.
  if (!pending_.empty()) compress(pending_.data(), pending_.size(), false);
  pending_.clear();
  compress(bytes, length, false);
}

void CompressingSink::commit() {
  // Needed even with nothing pending, as it ends the stream.
  compress(pending_.data(), pending_.size(), true);
  pending_.clear();
  inner_.commit();
}

}  // namespace quorvanta
