#include "common/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/error.h"

namespace quorvanta {
namespace {

constexpr const char* kFormat = "gzip";

// A refusal of the gzip stream `source` (or of the sink writing one).
[[noreturn]] void refuse(ErrorCode code, ErrorDetail detail, const std::string& name) {
  throw Error(code, detail, name).with_related(kFormat);
}

[[noreturn]] void out_of_memory() { throw_error(ErrorCode::out_of_memory, ErrorDetail::out_of_memory); }

constexpr std::size_t kPiece = 64 * 1024;

// zlib's window bits for a gzip wrapper around a deflate stream of the
// largest window.
constexpr int kGzipWindowBits = 15 + 16;

bool starts_gzip_member(ByteSource& source, std::uint64_t at) {
  std::uint8_t magic[2] = {0, 0};
  return source.read_at(at, magic, 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// Inflates the whole of `source`, member after member, handing each piece of
// content to `deliver`; returns the content's length. Every failure throws.
template <typename Deliver>
std::uint64_t inflate_source(ByteSource& source, std::uint64_t limit, Deliver deliver) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) out_of_memory();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  const std::uint64_t size = source.size();
  const std::uint8_t* held = source.bytes();
  std::vector<std::uint8_t> input(held != nullptr ? 0 : kPiece);
  std::vector<std::uint8_t> output(kPiece);
  std::uint64_t next = 0;  // the first source byte not yet given to zlib
  std::uint64_t total = 0;
  for (;;) {
    if (stream.avail_in == 0 && next < size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - next, kPiece));
      if (held != nullptr) {
        stream.next_in = const_cast<Bytef*>(held + next);  // zlib's API lacks const
      } else {
        want = source.read_at(next, input.data(), want);
        if (want == 0) source_ended_early(source);
        stream.next_in = input.data();
      }
      stream.avail_in = static_cast<uInt>(want);
      next += want;
    }
    const bool input_done = stream.avail_in == 0 && next >= size;
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = output.size() - stream.avail_out;
    if (produced > 0) {
      total += produced;
      if (total >= limit)
        throw Error(ErrorCode::too_big, ErrorDetail::compressed_too_large, source.name())
            .with_related(kFormat)
            .with_limit(static_cast<std::int64_t>(limit));
      deliver(output.data(), produced);
    }
    if (status == Z_STREAM_END) {
      const std::uint64_t member_end = next - stream.avail_in;
      if (member_end == size) return total;
      // Concatenated gzip files are one gzip file; anything else after a
      // member is damage.
      if (!starts_gzip_member(source, member_end))
        refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, source.name());
      if (inflateReset(&stream) != Z_OK) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, source.name());
    } else if (status == Z_OK || status == Z_BUF_ERROR) {
      if (input_done && produced == 0) refuse(ErrorCode::damaged, ErrorDetail::compressed_ends_early, source.name());
    } else if (status == Z_MEM_ERROR) {
      out_of_memory();
    } else {
      refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, source.name());
    }
  }
}

}  // namespace

bool gzip_detect(ByteSource& source) { return starts_gzip_member(source, 0); }

HeldSource gzip_decompress(ByteSource& source, std::uint64_t limit) {
  // A first pass checks the whole stream and measures its content, so that
  // a damaged or oversized stream costs no memory; the second keeps it.
  const std::uint64_t length = inflate_source(source, limit, [](const std::uint8_t*, std::size_t) {});
  std::vector<std::uint8_t> content;
  content.reserve(static_cast<std::size_t>(length));
  inflate_source(source, limit, [&](const std::uint8_t* data, std::size_t size) {
    // The source changed between the passes.
    if (content.size() + size > length)
      refuse(ErrorCode::input_changed, ErrorDetail::compressed_changed, source.name());
    content.insert(content.end(), data, data + size);
  });
  if (content.size() != length) refuse(ErrorCode::input_changed, ErrorDetail::compressed_changed, source.name());
  return HeldSource(std::move(content), source.name());
}

struct GzipSink::Deflater {
  z_stream stream{};
  gz_header header{};
  std::vector<std::uint8_t> input;   // given bytes not yet compressed
  std::vector<std::uint8_t> output;  // one piece of compressed bytes
  bool open = false;

  ~Deflater() {
    if (open) deflateEnd(&stream);
  }
};

GzipSink::GzipSink(ByteSink& inner) : inner_(inner), deflater_(std::make_unique<Deflater>()) {
  Deflater& d = *deflater_;
  if (deflateInit2(&d.stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out_of_memory();
  }
  d.open = true;
  // No time, no name and "unknown system", on every platform: the same
  // patch compresses to the same bytes on Linux and on Windows.
  d.header.os = 255;
  deflateSetHeader(&d.stream, &d.header);
  d.input.reserve(kPiece);
  d.output.resize(kPiece);
}

GzipSink::~GzipSink() = default;

void GzipSink::append(const void* data, std::size_t length) {
  appended_ += length;
  Deflater& d = *deflater_;
  // Records arrive a few bytes at a time; zlib is given them in pieces.
  if (d.input.size() + length <= kPiece) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    d.input.insert(d.input.end(), bytes, bytes + length);
    return;
  }
  deflate_into_inner(d.input.data(), d.input.size(), false);
  d.input.clear();
  deflate_into_inner(data, length, false);
}

void GzipSink::deflate_into_inner(const void* data, std::size_t length, bool finish) {
  if (length == 0 && !finish) return;
  Deflater& d = *deflater_;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (;;) {
    const std::size_t piece = std::min<std::size_t>(length, std::numeric_limits<uInt>::max());
    d.stream.next_in = const_cast<Bytef*>(bytes);  // zlib's API lacks const
    d.stream.avail_in = static_cast<uInt>(piece);
    const bool last = finish && piece == length;
    int status = Z_OK;
    do {
      d.stream.next_out = d.output.data();
      d.stream.avail_out = static_cast<uInt>(d.output.size());
      status = deflate(&d.stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) refuse(ErrorCode::internal, ErrorDetail::compressor_failed, name());
      const std::size_t produced = d.output.size() - d.stream.avail_out;
      if (produced > 0) inner_.append(d.output.data(), produced);
    } while (last ? status != Z_STREAM_END : d.stream.avail_out == 0);
    bytes += piece;
    length -= piece;
    if (length == 0) return;
  }
}

void GzipSink::commit() {
  Deflater& d = *deflater_;
  deflate_into_inner(d.input.data(), d.input.size(), true);
  d.input.clear();
  inner_.commit();
}

void GzipSink::discard() noexcept { inner_.discard(); }

}  // namespace quorvanta
