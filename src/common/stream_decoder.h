// Containers of a stored patch: the one table that tells them apart, reads
// and writes them.
//
// A stored patch is either the plain patch or a compressed container whose
// content is exactly the plain patch; which one is told by the container's
// magic bytes at the very start (a plain patch never begins with them: see
// gzip_stream.h). A reader that gets the stored bytes in pieces (a patch
// applied while it downloads) holds back the first kLongestContainerMagic
// bytes, asks `stream_decoder_for` which container they begin, and passes
// every stored byte to that decoder, which hands the content on as it
// comes. Each decoder keeps a fixed amount of memory, whatever the sizes of
// the stored bytes and of the content. A writer stores a patch through the
// container's sink.
//
// Every container is one row of the table in stream_decoder.cpp: its name,
// its magic bytes, its decoder and its writer. Adding one is adding a row
// (and raising kLongestContainerMagic to its magic's length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/held_source.h"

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
  // naming the stored patch, with the container's name as the related
  // name, as soon as the damage shows; content that reaches the decoder's
  // limit throws Error(too_big, compressed_too_large).
  virtual void decode(const std::uint8_t* data, std::size_t length, Output& out) = 0;
  // Says the stored bytes have ended; throws Error (damaged) naming the
  // stored patch when the container was not complete.
  virtual void finish() = 0;
  // Bytes of memory the decoder holds: its buffers and its library's state.
  virtual std::size_t footprint() const = 0;
};

enum class PatchContainer { plain, gzip, xz };

// The most stored bytes needed to tell a container.
inline constexpr std::size_t kLongestContainerMagic = 6;

// The container's name as messages and `info` give it ("gzip", "xz");
// "plain".
const char* container_name(PatchContainer container);

// The container whose stored bytes begin with `start` (the first
// kLongestContainerMagic bytes, or all of them when there are fewer).
PatchContainer container_detect(std::span<const std::uint8_t> start);

// A decoder of `container` (not plain) naming the stored patch `name` in
// its refusals; content of `limit` bytes or more is refused.
std::unique_ptr<StreamDecoder> container_decoder(PatchContainer container, const std::string& name,
                                                 std::uint64_t limit = 0x80000000u);

// The decoder for the container whose stored bytes begin with `start`;
// nullptr for a plain patch.
std::unique_ptr<StreamDecoder> stream_decoder_for(std::span<const std::uint8_t> start, const std::string& name);

// Hands `length` bytes of content on to `out`, counted into `decoded`: the
// limit every container's decoder holds its content to. Content that
// reaches `limit` bytes is refused before it is handed on, with
// Error(too_big, compressed_too_large) naming the stored patch `name`, with
// the container's name `format` as the related name.
void decoder_hand_on(const std::uint8_t* data, std::size_t length, std::uint64_t& decoded, std::uint64_t limit,
                     const std::string& name, const char* format, StreamDecoder::Output& out);

// Decodes the whole of `stored` with `decoder`, from its first byte to its
// last, handing the content to `out`, and says the stored bytes have ended.
// The decoder's refusals pass through; a source that reads short throws
// Error(cant_read, source_ended_early) naming it.
void decoder_run(StreamDecoder& decoder, ByteSource& stored, StreamDecoder::Output& out);

// The content of `stored`, stored in `container` (not plain), held in
// memory under the stored file's name, for readers that read a patch at
// any offset. A first pass checks the whole container and measures its
// content, so that a damaged or oversized one costs no memory; the second
// keeps it. The decoder's refusals pass through; content that reads
// differently the second time is Error(input_changed, compressed_changed)
// naming `stored`, with the container's name as the related name.
HeldSource container_hold(ByteSource& stored, PatchContainer container, std::uint64_t limit = 0x80000000u);

// A sink that stores what it is given in `container` into `inner` (which it
// does not own): committing it ends the container, then commits `inner`.
// For plain, a sink that passes everything on as it is. `expected_size`,
// the plain patch's size when it is known (0: not), and `threads`, the
// most it may compress on (0: one per processor core), size only the
// compressor's memory and its work: the same content and expected size give
// the same bytes, whatever the threads.
std::unique_ptr<ByteSink> container_sink(PatchContainer container, ByteSink& inner, std::uint64_t expected_size = 0,
                                         std::uint32_t threads = 1);

}  // namespace quorvanta
