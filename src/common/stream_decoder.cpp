/*
 * Picks the decoder or sink for a stored patch from one table and runs stored bytes through it.
 * Detection compares the leading bytes with each row's magic, and the value it yields selects the
 * row again when a decoder or sink is built. Plain has no row, which is why it ends up with a null
 * decoder and a passing sink. decoder_run feeds a whole source to a decoder and then finishes it;
 * container_hold does that twice, first to count the content and then to keep it.
 */
#include "common/stream_decoder.h"

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/gzip_stream.h"
#include "common/xz_stream.h"

namespace quorvanta {
namespace {

// One container: how it is recognised, read and written.
struct ContainerFormat {
  PatchContainer container;
  const char* name;
  std::span<const std::uint8_t> magic;
  // Both pointers have one signature for all rows, so a format with no use for the size or the
  // threads still accepts them, as gzip_sink does.
  std::unique_ptr<StreamDecoder> (*decoder)(const std::string& name, std::uint64_t limit);
  std::unique_ptr<ByteSink> (*sink)(ByteSink& inner, std::uint64_t expected_size, std::uint32_t threads);
};

constexpr std::uint8_t kGzipMagic[] = {0x1F, 0x8B};
constexpr std::uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

std::unique_ptr<StreamDecoder> gzip_decoder(const std::string& name, std::uint64_t limit) {
  return std::make_unique<GzipDecoder>(name, limit);
}

// gzip has one thread and a window of its own.
std::unique_ptr<ByteSink> gzip_sink(ByteSink& inner, std::uint64_t, std::uint32_t) {
  return std::make_unique<GzipSink>(inner);
}

std::unique_ptr<StreamDecoder> xz_decoder(const std::string& name, std::uint64_t limit) {
  return std::make_unique<XzDecoder>(name, limit);
}

std::unique_ptr<ByteSink> xz_sink(ByteSink& inner, std::uint64_t expected_size, std::uint32_t threads) {
  return std::make_unique<XzSink>(inner, expected_size, threads);
}

constexpr ContainerFormat kContainers[] = {
    {PatchContainer::gzip, "gzip", kGzipMagic, gzip_decoder, gzip_sink},
    {PatchContainer::xz, "xz", kXzMagic, xz_decoder, xz_sink},
};

// A reader may offer container_detect just kLongestContainerMagic bytes; a longer magic would fail
// the size test there and its container would pass as plain.
static_assert(sizeof kGzipMagic <= kLongestContainerMagic);
static_assert(sizeof kXzMagic == kXzMagicLength && sizeof kXzMagic <= kLongestContainerMagic);

const ContainerFormat* format_of(PatchContainer container) {
  for (const ContainerFormat& format : kContainers) {
    if (format.container == container) return &format;
  }
  return nullptr;
}

// Stored bytes read on demand go to the decoder in pieces of this size.
constexpr std::size_t kStoredPiece = 256 * 1024;

// Content handed to a function.
template <typename Take>
class TakenBy final : public StreamDecoder::Output {
 public:
  explicit TakenBy(Take& take) : take_(take) {}
  void take(const std::uint8_t* data, std::size_t length) override { take_(data, length); }

 private:
  // A reference, so the callable must outlive this object; container_hold keeps its lambdas in
  // named locals for that.
  Take& take_;
};

}  // namespace

const char* container_name(PatchContainer container) {
  const ContainerFormat* format = format_of(container);
  return format != nullptr ? format->name : "plain";
}

PatchContainer container_detect(std::span<const std::uint8_t> start) {
  for (const ContainerFormat& format : kContainers) {
    // The size test must come first, since std::equal reads as many bytes of start as the magic
    // has. A start of one byte, or none, matches no row and counts as plain.
    if (start.size() >= format.magic.size() && std::equal(format.magic.begin(), format.magic.end(), start.begin())) {
      return format.container;
    }
  }
  return PatchContainer::plain;
}

std::unique_ptr<StreamDecoder> container_decoder(PatchContainer container, const std::string& name,
                                                 std::uint64_t limit) {
  const ContainerFormat* format = format_of(container);
  return format != nullptr ? format->decoder(name, limit) : nullptr;
}

std::unique_ptr<StreamDecoder> stream_decoder_for(std::span<const std::uint8_t> start, const std::string& name) {
  return container_decoder(container_detect(start), name);
}

void decoder_hand_on(const std::uint8_t* data, std::size_t length, std::uint64_t& decoded, std::uint64_t limit,
                     const std::string& name, const char* format, StreamDecoder::Output& out) {
  // The piece is counted before the test: with a limit of 100 and 90 decoded, 9 more bytes pass
  // and 10 are refused, none of them reaching out. The caller must keep decoded between calls.
  decoded += length;
  if (decoded >= limit) {
    throw Error(ErrorCode::too_big, ErrorDetail::compressed_too_large, name)
        .with_related(format)
        .with_limit(static_cast<std::int64_t>(limit));
  }
  out.take(data, length);
}

void decoder_run(StreamDecoder& decoder, ByteSource& stored, StreamDecoder::Output& out) {
  const std::uint64_t size = stored.size();
  if (const std::uint8_t* bytes = stored.bytes(); bytes != nullptr) {
    // The decoder takes any length; size_t holds every size of a source
    // whose bytes are in memory.
    decoder.decode(bytes, static_cast<std::size_t>(size), out);
  } else {
    std::vector<std::uint8_t> piece(kStoredPiece);
    // Advances by what was really read, so a short read is simply continued. With full reads, 600
    // KiB go in as 256, 256 and 88 KiB.
    for (std::uint64_t next = 0; next < size;) {
      const std::size_t got = stored.read_at(
          next, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size - next, kStoredPiece)));
      // Without this stop, a read of nothing would leave next unchanged and the loop would never
      // end.
      if (got == 0) source_ended_early(stored);
      decoder.decode(piece.data(), got, out);
      next += got;
    }
  }
  // Needed after both branches, an empty source included: decode can't know that no more bytes
  // will follow, so a container cut short shows here.
  decoder.finish();
}

HeldSource container_hold(ByteSource& stored, PatchContainer container, std::uint64_t limit) {
  auto changed = [&] {
    throw Error(ErrorCode::input_changed, ErrorDetail::compressed_changed, stored.name())
        .with_related(container_name(container));
  };
  std::uint64_t length = 0;
  auto measure = [&](const std::uint8_t*, std::size_t size) { length += size; };
  TakenBy measured(measure);
  // The decoder is a temporary that is gone after this statement, so its memory is released before
  // content is reserved, and the second pass starts from a fresh state.
  decoder_run(*container_decoder(container, stored.name(), limit), stored, measured);

  std::vector<std::uint8_t> content;
  content.reserve(static_cast<std::size_t>(length));
  auto keep = [&](const std::uint8_t* data, std::size_t size) {
    // Tested before the insert, so content never outgrows its reservation: with 100 bytes measured
    // and 96 kept, a piece of 5 is refused.
    if (content.size() + size > length) changed();
    content.insert(content.end(), data, data + size);
  };
  TakenBy kept(keep);
  decoder_run(*container_decoder(container, stored.name(), limit), stored, kept);
  // Catches a second pass that comes out shorter, which the test in keep can't see.
  if (content.size() != length) changed();
  return HeldSource(std::move(content), stored.name());
}

std::unique_ptr<ByteSink> container_sink(PatchContainer container, ByteSink& inner, std::uint64_t expected_size,
                                         std::uint32_t threads) {
  const ContainerFormat* format = format_of(container);
  if (format == nullptr) return std::make_unique<PassingSink>(inner);
  return format->sink(inner, expected_size, threads);
}

}  // namespace quorvanta
