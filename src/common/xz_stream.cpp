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

bool xz_detect(ByteSource& source) {
  std::uint8_t magic[sizeof kMagic] = {};
  return source.read_at(0, magic, sizeof magic) == sizeof magic && std::memcmp(magic, kMagic, sizeof magic) == 0;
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

struct StreamEnd {
  lzma_stream* stream;
  ~StreamEnd() { lzma_end(stream); }
};

// A decoder of one xz stream. No memory limit of its own: its window
// fills only as far as the content goes, and the content is bounded by
// the caller's limit.
void start_stream(lzma_stream& stream, const std::string& name) {
  const lzma_ret init = lzma_stream_decoder(&stream, UINT64_MAX, 0);
  if (init == LZMA_MEM_ERROR) out_of_memory();
  if (init != LZMA_OK) refuse(ErrorCode::internal, ErrorDetail::compressor_failed, name);
}

// Where the next stream begins after one that ended at `at`: past the
// stream padding (zero bytes, four at a time), the end of the file or the
// magic of another stream (as far as the file goes: a stream cut inside
// its magic ends early). Anything else after a stream is damage.
std::uint64_t next_stream(ByteSource& source, std::uint64_t at) {
  const std::uint64_t size = source.size();
  const std::uint64_t padding_start = at;
  std::uint8_t piece[4096];
  while (at < size) {
    const std::size_t got =
        source.read_at(at, piece, static_cast<std::size_t>(std::min<std::uint64_t>(size - at, sizeof piece)));
    if (got == 0) source_ended_early(source);
    const std::size_t zeros =
        static_cast<std::size_t>(std::find_if(piece, piece + got, [](std::uint8_t b) { return b != 0; }) - piece);
    at += zeros;
    if (zeros < got) break;
  }
  if ((at - padding_start) % 4 != 0) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, source.name());
  if (at == size) return at;
  std::uint8_t magic[sizeof kMagic] = {};
  const std::size_t got =
      source.read_at(at, magic, static_cast<std::size_t>(std::min<std::uint64_t>(size - at, sizeof magic)));
  if (got == 0) source_ended_early(source);
  if (std::memcmp(magic, kMagic, got) != 0) refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, source.name());
  return at;
}

// Decodes the whole of `source`, stream after stream, handing each piece
// of content to `deliver`; returns the content's length. Every failure
// throws.
template <typename Deliver>
std::uint64_t decode_source(ByteSource& source, std::uint64_t limit, Deliver deliver) {
  lzma_stream stream = LZMA_STREAM_INIT;
  start_stream(stream, source.name());
  const StreamEnd end{&stream};

  const std::uint64_t size = source.size();
  const std::uint8_t* held = source.bytes();
  std::vector<std::uint8_t> input(held != nullptr ? 0 : kPiece);
  std::vector<std::uint8_t> output(kPiece);
  std::uint64_t next = 0;  // the first source byte not yet given to liblzma
  std::uint64_t total = 0;
  for (;;) {
    if (stream.avail_in == 0 && next < size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - next, kPiece));
      if (held != nullptr) {
        stream.next_in = held + next;
      } else {
        want = source.read_at(next, input.data(), want);
        if (want == 0) source_ended_early(source);
        stream.next_in = input.data();
      }
      stream.avail_in = want;
      next += want;
    }
    // Everything given: from now on the decoder must finish with what it has.
    const lzma_action action = stream.avail_in == 0 && next >= size ? LZMA_FINISH : LZMA_RUN;
    stream.next_out = output.data();
    stream.avail_out = output.size();
    const lzma_ret status = lzma_code(&stream, action);
    const std::size_t produced = output.size() - stream.avail_out;
    if (produced > 0) {
      total += produced;
      if (total >= limit) {
        throw Error(ErrorCode::too_big, ErrorDetail::compressed_too_large, source.name())
            .with_related(kFormat)
            .with_limit(static_cast<std::int64_t>(limit));
      }
      deliver(output.data(), produced);
    }
    switch (status) {
      case LZMA_OK: break;
      case LZMA_STREAM_END: {
        // Concatenated xz files are one xz file, as for xz -d.
        next = next_stream(source, next - stream.avail_in);
        if (next == size) return total;
        lzma_end(&stream);
        stream = LZMA_STREAM_INIT;
        start_stream(stream, source.name());
        break;
      }
      // No progress with the whole input given: it ends inside a stream.
      case LZMA_BUF_ERROR: refuse(ErrorCode::damaged, ErrorDetail::compressed_ends_early, source.name());
      case LZMA_MEM_ERROR: out_of_memory();
      default: refuse(ErrorCode::damaged, ErrorDetail::compressed_corrupt, source.name());
    }
  }
}

}  // namespace

HeldSource xz_decompress(ByteSource& source, std::uint64_t limit) {
  feature_require(Feature::xz_container, source.name());
  // A first pass checks the whole stream and measures its content, so that
  // a damaged or oversized stream costs no memory; the second keeps it.
  const std::uint64_t length = decode_source(source, limit, [](const std::uint8_t*, std::size_t) {});
  std::vector<std::uint8_t> content;
  content.reserve(static_cast<std::size_t>(length));
  decode_source(source, limit, [&](const std::uint8_t* data, std::size_t size) {
    // The source changed between the passes.
    if (content.size() + size > length)
      refuse(ErrorCode::input_changed, ErrorDetail::compressed_changed, source.name());
    content.insert(content.end(), data, data + size);
  });
  if (content.size() != length) refuse(ErrorCode::input_changed, ErrorDetail::compressed_changed, source.name());
  return HeldSource(std::move(content), source.name());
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

HeldSource xz_decompress(ByteSource& source, std::uint64_t) {
  feature_require(Feature::xz_container, source.name());
  throw_error(ErrorCode::internal, ErrorDetail::none, source.name());
}

struct XzSink::Encoder {};

XzSink::XzSink(ByteSink& inner, std::uint64_t, std::uint32_t, std::uint32_t) : CompressingSink(inner) {
  feature_require(Feature::xz_container, inner.name());
}
XzSink::~XzSink() = default;
void XzSink::compress(const std::uint8_t*, std::size_t, bool) {}

#endif

}  // namespace quorvanta
