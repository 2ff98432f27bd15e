// Compressed containers of a stored patch, decoded as the stored bytes
// arrive.
//
// A stored patch is either the plain patch or a compressed container whose
// content is exactly the plain patch; which one is told by the container's
// magic bytes at the very start (a plain patch never begins with them: see
// gzip_stream.h). A reader that gets the stored bytes in pieces (a patch
// applied while it downloads) holds back the first kLongestContainerMagic
// bytes, asks `stream_decoder_for` which container they begin, and passes
// every stored byte to that decoder, which hands the content on as it
// comes. Each decoder keeps a fixed amount of memory, whatever the sizes of
// the stored bytes and of the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorvanta {

class StreamDecoder {
 public:
  // Where the decoded content goes, piece by piece, in order.
  class Output {
   public:
    virtual void take(const std::uint8_t* data, std::size_t length) = 0;

   protected:
    ~Output() = default;
  };

  virtual ~StreamDecoder() = default;

  // Decodes `length` more stored bytes, handing every byte of content they
  // complete to `out` before it returns. A damaged stream throws Error
  // naming the stored patch, as soon as the damage shows.
  virtual void decode(const std::uint8_t* data, std::size_t length, Output& out) = 0;
  // Says the stored bytes have ended; throws Error (damaged) naming the
  // stored patch when the container was not complete.
  virtual void finish() = 0;
  // Bytes of memory the decoder holds: its buffers and its library's state.
  virtual std::size_t footprint() const = 0;
};

// The most stored bytes `stream_decoder_for` needs to tell a container.
inline constexpr std::size_t kLongestContainerMagic = 2;

// The decoder for the container whose stored bytes begin with `start` (the
// first kLongestContainerMagic bytes, or all of them when there are fewer),
// naming the stored patch `name` in its refusals; nullptr for a plain patch.
std::unique_ptr<StreamDecoder> stream_decoder_for(std::span<const std::uint8_t> start, const std::string& name);

}  // namespace quorvanta
