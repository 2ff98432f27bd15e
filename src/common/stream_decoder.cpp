#include "common/stream_decoder.h"

#include "common/gzip_stream.h"

namespace quorvanta {

std::unique_ptr<StreamDecoder> stream_decoder_for(std::span<const std::uint8_t> start, const std::string& name) {
  // Each container is recognised here by its magic bytes; another one's
  // decoder is added beside gzip's (and kLongestContainerMagic raised to
  // its magic's length).
  if (gzip_magic(start)) return std::make_unique<GzipDecoder>(name);
  return nullptr;
}

}  // namespace quorvanta
