#include "common/xz_stream.h"

#ifdef QUORVANTA_HAVE_LZMA
#include <lzma.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/features.h"
#include "common/limits.h"

namespace quorvanta {
namespace {

constexpr std::uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// The compressor's window: no larger than the content needs (the match
// finder's memory is about ten times the window), no smaller than this,
// and no larger than the largest block.
constexpr std::uint32_t kSmallestWindow = 256 * 1024;
constexpr std::uint32_t kSmallestBlock = 2u << 20;
constexpr std::uint32_t kLargestBlock = 8u << 20;
constexpr std::uint32_t kLargestWindow = kLargestBlock;

}  // namespace

static_assert(sizeof kMagic == kXzMagicLength);

bool xz_detect(ByteSource& source) {
  std::uint8_t magic[sizeof kMagic] = {};
  return source.read_at(0, magic, sizeof magic) == sizeof magic && xz_magic(magic);
}

bool xz_magic(std::span<const std::uint8_t> start) {
  return start.size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), start.begin());
}

HeldSource xz_decompress(ByteSource& source, std::uint64_t limit) {
  return container_hold(source, PatchContainer::xz, limit);
}

std::uint32_t xz_block_size(std::uint64_t expected_size) {
  if (expected_size == 0 || expected_size / 4 >= kLargestBlock) return kLargestBlock;
  return std::max(kSmallestBlock, static_cast<std::uint32_t>(std::bit_floor(expected_size / 4)));
}

std::uint32_t xz_window_size(std::uint64_t expected_size) {
  if (expected_size == 0 || expected_size >= kLargestWindow) return kLargestWindow;
  return std::max(kSmallestWindow, static_cast<std::uint32_t>(std::bit_ceil(expected_size)));
}

#ifdef QUORVANTA_HAVE_LZMA

namespace {

constexpr const char* kFormat = "xz";

// A refusal of the xz stream `source` (or of the sink writing one).
[[noreturn]] void refuse(ErrorCode code, ErrorDetail detail, const std::string& name) {
  throw Error(code, detail, name).with_related(kFormat);
}

[[noreturn]] void out_of_memory() { throw_error(ErrorCode::out_of_memory, ErrorDetail::out_of_memory); }

constexpr std::size_t kPiece = 64 * 1024;

// The sink's settings, measured on patches of real pairs: xz's level 9
// (its extreme variant gave 0.1 to 2.5 % more, not less), with no position
// bits in the contexts, since records are not aligned to anything
// (0.3 to 2.4 % less), and a CRC-32 rather than a CRC-64 check (the patch
// carries its own): 4 bytes less on every patch. Blocks (xz_block_size),
// as against one stream: 0 to 0.3 % larger below 16 MB of patch, and
// 3.2 % larger on a patch of 57 MB in 8 MiB blocks, which is compressed 6
// times faster on 15 cores (16 MiB blocks: 2.3 % larger, 3.8 times
// faster; 4 MiB: 4.8 %).
constexpr std::uint32_t kPreset = 9;
constexpr std::uint32_t kPositionBits = 0;

}  // namespace

// The decoder of one xz stream. No memory limit of its own: the window's
// pages fill only as far as the content goes, and the limit bounds that.
struct XzDecoder::Unpacker {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool open = false;
  // A stream has ended; what follows must be stream padding (zeros, four
  // at a time) or another stream, whose magic may arrive a byte at a time.
  bool between_streams = false;
  unsigned padding = 0;  // zeros since the last stream, modulo 4
  std::size_t magic_have = 0;
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kPiece);

  void start(const std::string& name) {
    if (open) lzma_end(&stream);
    stream = LZMA_STREAM_INIT;
    open = false;
    const lzma_ret init = lzma_stream_decoder(&stream, UINT64_MAX, 0);
    if (init == LZMA_MEM_ERROR) out_of_memory();
    if (init != LZMA_OK) refuse(ErrorCode::internal, ErrorDetail::compressor_failed, name);
    open = true;
  }

  ~Unpacker() {
    if (open) lzma_end(&stream);
  }
};

XzDecoder::XzDecoder(std::string name, std::uint64_t limit) : name_(std::move(name)), limit_(limit) {
  feature_require(Feature::xz_container, name_);
  unpacker_ = std::make_unique<Unpacker>();
  unpacker_->start(name_);
}

XzDecoder::~XzDecoder() = default;

std::size_t XzDecoder::footprint() const {
  return sizeof(Unpacker) + static_cast<std::size_t>(lzma_memusage(&unpacker_->stream)) + unpacker_->output.capacity();
}

void XzDecoder::decode(const std::uint8_t* data, std::size_t length, Output& out) {
  Unpacker& un = *unpacker_;
  while (length > 0) {
    if (!un.between_streams) {
      unpack(data, length, out);
      continue;
    }
    // Concatenated xz files, with stream padding between and after them,
    // are one xz file, as for xz -d; anything else after a stream is damage.
    if (un.magic_have == 0) {
      for (; length > 0 && *data == 0; ++data, --length) un.padding = (un.padding + 1) % 4;
      if (length == 0) return;
      if (un.padding != 0) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
    }
    for (; un.magic_have < sizeof kMagic && length > 0; ++data, --length) {
      if (*data != kMagic[un.magic_have]) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
      ++un.magic_have;
    }
    if (un.magic_have < sizeof kMagic) return;
    un.start(name_);
    un.between_streams = false;
    un.magic_have = 0;
    const std::uint8_t* magic = kMagic;
    std::size_t magic_length = sizeof kMagic;
    unpack(magic, magic_length, out);
  }
}

// Decodes from `data` until it is used up or a stream ends, moving `data`
// and `length` past what liblzma took.
void XzDecoder::unpack(const std::uint8_t*& data, std::size_t& length, Output& out) {
  Unpacker& un = *unpacker_;
  lzma_stream& stream = un.stream;
  stream.next_in = data;
  stream.avail_in = length;
  for (;;) {
    stream.next_out = un.output.data();
    stream.avail_out = un.output.size();
    const lzma_ret status = lzma_code(&stream, LZMA_RUN);
    const std::size_t produced = un.output.size() - stream.avail_out;
    if (produced > 0) decoder_hand_on(un.output.data(), produced, decoded_, limit_, name_, kFormat, out);
    if (status == LZMA_STREAM_END) {
      un.between_streams = true;
      un.padding = 0;
      break;
    }
    if (status == LZMA_MEM_ERROR) out_of_memory();
    if (status != LZMA_OK) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
    // Everything given was taken and everything it made handed on.
    if (stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  const std::size_t taken = length - stream.avail_in;
  data += taken;
  length -= taken;
  stream.next_in = nullptr;
  stream.avail_in = 0;
}

void XzDecoder::finish() {
  const Unpacker& un = *unpacker_;
  // Inside a stream, or inside the magic of the next: a stream cut short.
  if (!un.between_streams || un.magic_have != 0) {
    refuse(ErrorCode::damaged, ErrorDetail::compressed_ends_early, name_);
  }
  if (un.padding != 0) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, name_);
}

namespace {

constexpr std::uint32_t kSmallestWindowOfAll = 4096;  // LZMA2's

// What the compressing threads may take together (one takes what it needs
// whatever this says): about what one thread with a 64 MiB window takes.
constexpr std::uint64_t kThreadsMemory = 768u << 20;

// The threads for content of `expected_size` bytes (0: unknown) when
// `asked` were allowed (0: one per processor core): no more than it has
// blocks, nor than fit in kThreadsMemory.
std::uint32_t sink_threads(std::uint64_t expected_size, std::uint32_t asked, lzma_mt& mt) {
  std::uint64_t threads = asked != 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
  if (expected_size != 0) threads = std::min(threads, (expected_size - 1) / mt.block_size + 1);
  for (; threads > 1; --threads) {
    mt.threads = static_cast<std::uint32_t>(threads);
    if (lzma_stream_encoder_mt_memusage(&mt) <= kThreadsMemory) break;
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(threads, 1));
}

}  // namespace

struct XzSink::Encoder {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> output;  // one piece of compressed bytes
  bool open = false;

  ~Encoder() {
    if (open) lzma_end(&stream);
  }
};

XzSink::XzSink(ByteSink& inner, std::uint64_t expected_size, std::uint32_t threads, std::uint32_t block_size)
    : CompressingSink(inner) {
  feature_require(Feature::xz_container, inner.name());
  encoder_ = std::make_unique<Encoder>();
  Encoder& e = *encoder_;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, kPreset)) refuse(ErrorCode::internal, ErrorDetail::compressor_failed, name());
  if (block_size == 0) block_size = xz_block_size(expected_size);
  block_size = std::max(block_size, kSmallestWindowOfAll);
  options.dict_size = std::min(xz_window_size(expected_size), block_size);
  options.pb = kPositionBits;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The content is cut into blocks of block_size bytes, each compressed on
  // its own and shared out over the threads: where a block starts depends
  // on the content alone, so any number of threads gives the same bytes.
  lzma_mt mt{};
  mt.block_size = block_size;
  mt.filters = filters;
  mt.check = LZMA_CHECK_CRC32;
  mt.threads = sink_threads(expected_size, threads, mt);
  const lzma_ret status = lzma_stream_encoder_mt(&e.stream, &mt);
  if (status == LZMA_MEM_ERROR) out_of_memory();
  if (status != LZMA_OK) refuse(ErrorCode::internal, ErrorDetail::compressor_failed, name());
  e.open = true;
  e.output.resize(kPiece);
}

XzSink::~XzSink() = default;

void XzSink::compress(const std::uint8_t* data, std::size_t length, bool finish) {
  if (length == 0 && !finish) return;
  Encoder& e = *encoder_;
  e.stream.next_in = data;
  e.stream.avail_in = length;
  const lzma_action action = finish ? LZMA_FINISH : LZMA_RUN;
  for (;;) {
    e.stream.next_out = e.output.data();
    e.stream.avail_out = e.output.size();
    const lzma_ret status = lzma_code(&e.stream, action);
    if (status == LZMA_MEM_ERROR) out_of_memory();
    if (status != LZMA_OK && status != LZMA_STREAM_END)
      refuse(ErrorCode::internal, ErrorDetail::compressor_failed, name());
    const std::size_t produced = e.output.size() - e.stream.avail_out;
    if (produced > 0) inner().append(e.output.data(), produced);
    if (finish ? status == LZMA_STREAM_END : e.stream.avail_in == 0 && e.stream.avail_out != 0) return;
  }
}

#else  // no liblzma in this build: every use but detection says so

struct XzDecoder::Unpacker {};

XzDecoder::XzDecoder(std::string name, std::uint64_t limit) : name_(std::move(name)), limit_(limit) {
  feature_require(Feature::xz_container, name_);
}
XzDecoder::~XzDecoder() = default;
std::size_t XzDecoder::footprint() const { return 0; }
void XzDecoder::unpack(const std::uint8_t*&, std::size_t&, Output&) {}
void XzDecoder::decode(const std::uint8_t*, std::size_t, Output&) {}
void XzDecoder::finish() {}

struct XzSink::Encoder {};

XzSink::XzSink(ByteSink& inner, std::uint64_t, std::uint32_t, std::uint32_t) : CompressingSink(inner) {
  feature_require(Feature::xz_container, inner.name());
}
XzSink::~XzSink() = default;
void XzSink::compress(const std::uint8_t*, std::size_t, bool) {}

#endif

}  // namespace quorvanta
