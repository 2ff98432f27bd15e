#include "jobs/patch_container.h"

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

std::unique_ptr<ByteSink> container_sink(PatchContainer container, ByteSink& inner) {
  const ContainerFormat* format = format_of(container);
  if (format == nullptr) return std::make_unique<PlainSink>(inner);
  return format->pack(inner);
}

}  // namespace quorvanta
