// The applier fed a patch as it arrives, in pieces, against a reader of the
// whole stored patch (the gzip reader, trailer_read, patch_apply, as the
// front ends read a patch file), all in memory, with a fixed old file of
// 1500 bytes.
//
// The input's first byte says how the rest is fed:
//   bit 7      the rest gzip-compressed first, so that the records are
//              fuzzed inside a sound container too (without it, a gzip
//              stream in the rest is fuzzed as it stands)
//   bit 6      the old file read on demand, with no room to hold it: every
//              copy is read from it
//   bits 0-5   the seed of the piece sizes, from one byte to the whole
//
// Whatever the patch holds, the stream must end exactly as the whole patch
// does: the same bytes rebuilt, or the same refusal (code and message).
// It never holds back more than its bound.
#include <algorithm>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/gzip_stream.h"
#include "common/memory_rule.h"
#include "fuzz_support.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace {

using quorvanta::fuzz::Bytes;
using quorvanta::fuzz::finding;

constexpr std::size_t kOldSize = 1500;

const Bytes& old_bytes() {
  static const Bytes bytes = [] {
    Bytes made(kOldSize);
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<unsigned char>(i * 31 + i / 256);
    return made;
  }();
  return bytes;
}

// The rebuilt bytes, or the refusal's code and message.
struct Outcome {
  std::optional<std::string> rebuilt;
  quorvanta::ErrorCode code = quorvanta::ErrorCode::none;
  std::string refusal;
  bool operator==(const Outcome&) const = default;
};

Outcome refused(const quorvanta::Error& error) { return Outcome{std::nullopt, error.code(), error.what()}; }

Outcome apply_whole(quorvanta::ByteSource& old_file, const Bytes& stored) {
  using namespace quorvanta;
  MemorySource source(stored.data(), stored.size(), "patch");
  MemorySink out("new");
  try {
    std::optional<HeldSource> decompressed;
    ByteSource* patch = &source;
    if (gzip_detect(source)) patch = &decompressed.emplace(gzip_decompress(source));
    Trailer trailer;
    const TrailerVerdict verdict = trailer_read(*patch, trailer);
    if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch->name());
    patch_apply(old_file, *patch, trailer, out);
  } catch (const Error& error) {
    return refused(error);
  }
  return Outcome{out.take(), ErrorCode::none, {}};
}

Outcome apply_streamed(quorvanta::ByteSource& old_file, const Bytes& stored, unsigned seed) {
  using namespace quorvanta;
  constexpr std::size_t kSizes[] = {1, 2, 3, 5, 7, 9, 16, 255, 4095, 4096, 65536};
  MemorySink out("new");
  try {
    StreamApplier applier(old_file, out, "patch");
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t at = 0; at < stored.size();) {
      state = state * 1103515245u + 12345u;
      const std::size_t piece = std::min(kSizes[(state >> 16) % std::size(kSizes)], stored.size() - at);
      applier.feed(stored.data() + at, piece);
      if (applier.held() > StreamApplier::kMostHeld) finding("the stream held back more than its bound");
      at += piece;
    }
    applier.finish();
  } catch (const Error& error) {
    return refused(error);
  }
  return Outcome{out.take(), ErrorCode::none, {}};
}

bool no_room(std::size_t) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  if (size == 0) return 0;
  const std::uint8_t how = data[0];
  Bytes stored(data + 1, data + size);
  if ((how & 0x80) != 0) {
    MemorySink compressed("patch");
    GzipSink gzip(compressed);
    gzip.append(stored.data(), stored.size());
    gzip.commit();
    stored.assign(compressed.bytes().begin(), compressed.bytes().end());
  }
  MemorySource held_old(old_bytes().data(), old_bytes().size(), "old");
  fuzz::OnDemandSource read_old(old_bytes().data(), old_bytes().size(), "old");
  std::optional<ScopedTrialAllocation> short_of_memory;
  if ((how & 0x40) != 0) short_of_memory.emplace(no_room);
  ByteSource& old_file = (how & 0x40) != 0 ? static_cast<ByteSource&>(read_old) : held_old;

  const Outcome whole = apply_whole(old_file, stored);
  const Outcome streamed = apply_streamed(old_file, stored, how & 0x3Fu);
  if (!(streamed == whole)) finding("the stream ends otherwise than the whole patch");
  return 0;
}
