#include "common/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/error.h"
#include "common/limits.h"

namespace quorvanta {
namespace {

constexpr const char* kFormat = "gzip";

// A refusal of the gzip stream `source` (or of the sink writing one).
[[noreturn]] void refuse(ErrorCode code, ErrorDetail detail, const std::string& name) {
  throw Error(code, detail, name).with_related(kFormat);
}

[[noreturn]] void out_of_memory() { throw_error(ErrorCode::out_of_memory, ErrorDetail::out_of_memory); }

// The piece of content inflated at a time, and of compressed bytes taken.
constexpr std::size_t kPiece = 64 * 1024;

// zlib's window bits for a gzip wrapper around a deflate stream of the
// largest window.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

bool gzip_detect(ByteSource& source) {
  std::uint8_t magic[2] = {0, 0};
  return source.read_at(0, magic, 2) == 2 && gzip_magic(magic);
}

bool gzip_magic(std::span<const std::uint8_t> start) {
  return start.size() >= 2 && start[0] == 0x1F && start[1] == 0x8B;
}

// zlib's state, with what it allocates counted: the decoder's footprint is
// then what it really holds, not a guess of zlib's needs.
struct GzipDecoder::Inflater {
  z_stream stream{};
  bool open = false;
  std::size_t allocated = 0;
  // A member has ended; the bytes after it must begin another, whose magic
  // may arrive a byte at a time.
  bool between_members = false;
  std::uint8_t magic[2] = {0, 0};
  std::size_t magic_have = 0;
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kPiece);

  // Each allocation carries its size in front of it, for the count.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static voidpf allocate(voidpf opaque, uInt items, uInt size) {
    const std::size_t bytes = std::size_t{items} * size;
    auto* block = static_cast<std::uint8_t*>(std::malloc(bytes + kHeader));
    if (block == nullptr) return Z_NULL;
    std::memcpy(block, &bytes, sizeof bytes);
    static_cast<Inflater*>(opaque)->allocated += bytes;
    return block + kHeader;
  }
  static void release(voidpf opaque, voidpf address) {
    if (address == Z_NULL) return;
    std::uint8_t* block = static_cast<std::uint8_t*>(address) - kHeader;
    std::size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    static_cast<Inflater*>(opaque)->allocated -= bytes;
    std::free(block);
  }

  ~Inflater() {
    if (open) inflateEnd(&stream);
  }
};

GzipDecoder::GzipDecoder(std::string name, std::uint64_t limit)
    : name_(std::move(name)), limit_(limit), inflater_(std::make_unique<Inflater>()) {
  z_stream& stream = inflater_->stream;
  stream.zalloc = Inflater::allocate;
  stream.zfree = Inflater::release;
  stream.opaque = inflater_.get();
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) out_of_memory();
  inflater_->open = true;
}

GzipDecoder::~GzipDecoder() = default;

std::size_t GzipDecoder::footprint() const {
  return sizeof(Inflater) + inflater_->allocated + inflater_->output.capacity();
}

void GzipDecoder::decode(const std::uint8_t* data, std::size_t length, Output& out) {
  Inflater& in = *inflater_;
  while (length > 0) {
    if (!in.between_members) {
      inflate_piece(data, length, out);
      continue;
    }
    // Concatenated gzip files are one gzip file; anything else after a
    // member is damage.
    while (in.magic_have < 2 && length > 0) {
      in.magic[in.magic_have++] = *data++;
      --length;
    }
    if (in.magic_have < 2) return;
    if (!gzip_magic(in.magic) || inflateReset(&in.stream) != Z_OK) {
      refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
    }
    in.between_members = false;
    in.magic_have = 0;
    const std::uint8_t* magic = in.magic;
    std::size_t magic_length = 2;
    inflate_piece(magic, magic_length, out);
  }
}

// Inflates from `data` until it is used up or a member ends, moving `data`
// and `length` past what zlib took.
void GzipDecoder::inflate_piece(const std::uint8_t*& data, std::size_t& length, Output& out) {
  Inflater& in = *inflater_;
  z_stream& stream = in.stream;
  const std::size_t piece = std::min<std::size_t>(length, std::numeric_limits<uInt>::max());
  stream.next_in = const_cast<Bytef*>(data);  // zlib's API lacks const
  stream.avail_in = static_cast<uInt>(piece);
  for (;;) {
    stream.next_out = in.output.data();
    stream.avail_out = static_cast<uInt>(in.output.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = in.output.size() - stream.avail_out;
    if (produced > 0) decoder_hand_on(in.output.data(), produced, decoded_, limit_, name_, kFormat, out);
    if (status == Z_STREAM_END) {
      in.between_members = true;
      break;
    }
    if (status == Z_MEM_ERROR) out_of_memory();
    // No progress with input left to take would be a stream zlib can't
    // read on, not one to wait for.
    const bool stuck = status == Z_BUF_ERROR && stream.avail_in != 0;
    if ((status != Z_OK && status != Z_BUF_ERROR) || stuck) {
      refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
    }
    // Everything given was taken and everything it made handed on.
    if (stream.avail_in == 0 && (status == Z_BUF_ERROR || stream.avail_out != 0)) break;
  }
  const std::size_t taken = piece - stream.avail_in;
  data += taken;
  length -= taken;
}

void GzipDecoder::finish() {
  const Inflater& in = *inflater_;
  if (!in.between_members) refuse(ErrorCode::damaged, ErrorDetail::compressed_ends_early, name_);
  if (in.magic_have != 0) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
}

HeldSource gzip_decompress(ByteSource& source, std::uint64_t limit) {
  return container_hold(source, PatchContainer::gzip, limit);
}

struct GzipSink::Deflater {
  z_stream stream{};
  gz_header header{};
  std::vector<std::uint8_t> output;  // one piece of compressed bytes
  bool open = false;

  ~Deflater() {
    if (open) deflateEnd(&stream);
  }
};

GzipSink::GzipSink(ByteSink& inner) : CompressingSink(inner), deflater_(std::make_unique<Deflater>()) {
  Deflater& d = *deflater_;
  if (deflateInit2(&d.stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out_of_memory();
  }
  d.open = true;
  // No time, no name and "unknown system", on every platform: the same
  // patch compresses to the same bytes on Linux and on Windows.
  d.header.os = 255;
  deflateSetHeader(&d.stream, &d.header);
  d.output.resize(kPiece);
}

GzipSink::~GzipSink() = default;

void GzipSink::compress(const std::uint8_t* data, std::size_t length, bool finish) {
  if (length == 0 && !finish) return;
  Deflater& d = *deflater_;
  const std::uint8_t* bytes = data;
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
      if (produced > 0) inner().append(d.output.data(), produced);
    } while (last ? status != Z_STREAM_END : d.stream.avail_out == 0);
    bytes += piece;
    length -= piece;
    if (length == 0) return;
  }
}

}  // namespace quorvanta
