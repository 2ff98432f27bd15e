// The reader of xz compressed patches on arbitrary bytes: the input is the
// whole file as it would arrive.
//
// Whatever it holds, the reader must either refuse it with an Error naming
// the file, or give exactly what liblzma's one-call decoder gives for it,
// stream after stream with only stream padding between them and after the
// last, and never content at or past its limit; and the streaming decoder,
// fed the file in pieces, must do the same.
#include <lzma.h>

#include <algorithm>
#include <optional>

#include "common/error.h"
#include "common/xz_stream.h"
#include "fuzz_support.h"

namespace {

using quorvanta::fuzz::Bytes;
using quorvanta::fuzz::finding;

constexpr std::uint64_t kLimit = 1 << 20;

// liblzma's reading of `data`, one stream at a time; nothing at all when a
// stream is damaged, what follows the last is not padding, or the content
// reaches the limit.
std::optional<Bytes> liblzma_reading(const std::uint8_t* data, std::size_t size) {
  Bytes content(kLimit);
  std::size_t out_at = 0;
  std::size_t at = 0;
  bool first = true;
  while (at < size || first) {
    if (!first) {
      // Stream padding: zeros, four at a time, between streams and at the end.
      std::size_t zeros = 0;
      while (at + zeros < size && data[at + zeros] == 0) ++zeros;
      if (zeros % 4 != 0) return std::nullopt;
      at += zeros;
      if (at == size) break;
    }
    first = false;
    std::uint64_t memory_limit = UINT64_MAX;
    if (lzma_stream_buffer_decode(&memory_limit, 0, nullptr, data, &at, size, content.data(), &out_at,
                                  content.size()) != LZMA_OK) {
      return std::nullopt;
    }
  }
  if (out_at >= kLimit) return std::nullopt;
  content.resize(out_at);
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvanta::MemorySource source(data, size, "p.xz");
  std::optional<Bytes> read;
  try {
    quorvanta::HeldSource held = quorvanta::xz_decompress(source, kLimit);
    read = Bytes(held.bytes(), held.bytes() + held.size());
    if (held.name() != "p.xz") finding("the content lost the file's name");
  } catch (const quorvanta::Error& error) {
    if (error.subject() != "p.xz" || error.related() != "xz") {
      finding("a refusal that does not name the file");
    }
  }
  if (read != liblzma_reading(data, size)) finding("the reader and liblzma disagree");
  // The streaming decoder, fed pieces of a size the first byte chooses,
  // takes what the reader takes and refuses what it refuses.
  struct Collect final : quorvanta::StreamDecoder::Output {
    Bytes bytes;
    void take(const std::uint8_t* piece, std::size_t length) override {
      bytes.insert(bytes.end(), piece, piece + length);
    }
  } streamed;
  bool refused = false;
  try {
    quorvanta::XzDecoder decoder("p.xz", kLimit);
    const std::size_t piece = size > 0 ? std::size_t{data[0]} % 64 + 1 : 1;
    for (std::size_t at = 0; at < size; at += piece) decoder.decode(data + at, std::min(piece, size - at), streamed);
    decoder.finish();
  } catch (const quorvanta::Error&) {
    refused = true;
  }
  if (refused != !read.has_value() || (read && streamed.bytes != *read)) {
    finding("the streaming decoder and the reader disagree");
  }
  // What the reader takes, read on demand, is the same.
  if (read) {
    quorvanta::fuzz::OnDemandSource on_demand(data, size, "p.xz");
    quorvanta::HeldSource again = quorvanta::xz_decompress(on_demand, kLimit);
    if (Bytes(again.bytes(), again.bytes() + again.size()) != *read) finding("reading on demand gives other bytes");
  }
  return 0;
}
