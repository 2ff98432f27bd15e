// The reader of compressed patches on arbitrary bytes: the input is the
// whole file as it would arrive.
//
// Whatever it holds, the reader must either refuse it with an Error naming
// the file, or give exactly what zlib's own gzip reader gives for it, member
// after member, and never content at or past its limit.
#include <zlib.h>

#include <optional>

#include "common/error.h"
#include "common/gzip_stream.h"
#include "fuzz_support.h"

namespace {

using quorvanta::fuzz::Bytes;
using quorvanta::fuzz::finding;

constexpr std::uint64_t kLimit = 1 << 20;

// zlib's reading of `data`: every member in turn, nothing after the last;
// nothing at all when a member is damaged or the content reaches the limit.
std::optional<Bytes> zlib_reading(const std::uint8_t* data, std::size_t size) {
  Bytes content;
  std::size_t at = 0;
  do {
    if (size - at < 2 || data[at] != 0x1F || data[at + 1] != 0x8B) return std::nullopt;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) finding("inflateInit2 failed");
    stream.next_in = const_cast<Bytef*>(data + at);
    stream.avail_in = static_cast<uInt>(size - at);
    int status = Z_OK;
    Bytes piece(4096);
    while (status == Z_OK) {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<uInt>(piece.size());
      status = inflate(&stream, Z_NO_FLUSH);
      content.insert(content.end(), piece.begin(), piece.end() - stream.avail_out);
      if (content.size() >= kLimit) status = Z_DATA_ERROR;
    }
    at = size - stream.avail_in;
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
  } while (at < size);
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvanta::MemorySource source(data, size, "p.gz");
  std::optional<Bytes> read;
  try {
    quorvanta::HeldSource held = quorvanta::gzip_decompress(source, kLimit);
    read = Bytes(held.bytes(), held.bytes() + held.size());
    if (held.name() != "p.gz") finding("the content lost the file's name");
  } catch (const quorvanta::Error& error) {
    if (error.subject() != "p.gz" || error.related() != "gzip") {
      finding("a refusal that does not name the file");
    }
  }
  if (read != zlib_reading(data, size)) finding("the reader and zlib disagree");
  return 0;
}
