#include "jobs/patch_container.h"

#include <array>
#include <string_view>

#include "common/gzip_stream.h"
#include "common/held_source.h"

namespace quorvanta {
namespace {

// One container: how it is recognised, read and written.
struct ContainerFormat {
  PatchContainer container;
  const char* name;
  bool (*detect)(ByteSource& stored);
  HeldSource (*unpack)(ByteSource& stored, std::uint64_t limit);
  std::unique_ptr<ByteSink> (*pack)(ByteSink& inner);
};

std::unique_ptr<ByteSink> gzip_pack(ByteSink& inner) { return std::make_unique<GzipSink>(inner); }

constexpr ContainerFormat kContainers[] = {
    {PatchContainer::gzip, "gzip", gzip_detect, gzip_decompress, gzip_pack},
};

const ContainerFormat* format_of(PatchContainer container) {
  for (const ContainerFormat& format : kContainers) {
    if (format.container == container) return &format;
  }
  return nullptr;
}

// The plain patch as its own sink: what is appended goes on unchanged.
class PlainSink final : public ByteSink {
 public:
  explicit PlainSink(ByteSink& inner) : inner_(inner) {}
  const std::string& name() const override { return inner_.name(); }
  void append(const void* data, std::size_t length) override { inner_.append(data, length); }
  std::uint64_t appended() const override { return inner_.appended(); }
  void commit() override { inner_.commit(); }
  void discard() noexcept override { inner_.discard(); }

 private:
  ByteSink& inner_;
};

// Compressors whose files this tool does not read, by the signature their
// files begin with.
struct ForeignFormat {
  std::string_view signature;
  const char* name;
};

constexpr ForeignFormat kForeign[] = {
    {{"\x28\xB5\x2F\xFD", 4}, "zstd"},
    {{"\x04\x22\x4D\x18", 4}, "lz4"},
    {{"7z\xBC\xAF\x27\x1C", 6}, "7-Zip"},
    {{"BZh", 3}, "bzip2"},  // then the block size, a digit 1 to 9
};

}  // namespace

const char* container_name(PatchContainer container) {
  const ContainerFormat* format = format_of(container);
  return format != nullptr ? format->name : "plain";
}

PatchContainer container_detect(ByteSource& stored) {
  for (const ContainerFormat& format : kContainers) {
    if (format.detect(stored)) return format.container;
  }
  return PatchContainer::plain;
}

std::unique_ptr<ByteSource> container_unpack(std::unique_ptr<ByteSource> stored, PatchContainer container,
                                             std::uint64_t limit) {
  const ContainerFormat* format = format_of(container);
  if (format == nullptr) return stored;
  return std::make_unique<HeldSource>(format->unpack(*stored, limit));
}

const char* container_foreign(ByteSource& stored) {
  std::array<char, 6> start{};
  const std::size_t got = stored.read_at(0, start.data(), start.size());
  const std::string_view begins(start.data(), got);
  for (const ForeignFormat& format : kForeign) {
    if (!begins.starts_with(format.signature)) continue;
    if (format.signature == "BZh" && (got < 4 || begins[3] < '1' || begins[3] > '9')) continue;
    return format.name;
  }
  return nullptr;
}

std::unique_ptr<ByteSink> container_sink(PatchContainer container, ByteSink& inner) {
  const ContainerFormat* format = format_of(container);
  if (format == nullptr) return std::make_unique<PlainSink>(inner);
  return format->pack(inner);
}

}  // namespace quorvanta
