// Apply mode's engine on an arbitrary patch: the input is the whole patch,
// applied to a fixed old file of 1500 bytes, all in memory.
//
// Whatever the patch holds, the engine must either refuse it, saying why,
// or give exactly the bytes that an independent replay of the accepted
// records gives, and only when the recorded checksums, if any, hold. It
// must do the same whichever way it reaches the bytes: the old file and the
// patch held in memory, or read on demand with the old file held in a copy
// of its own, or read piece by piece for every copy (as when memory is
// short). Whatever names the trailer records, nothing apply mode shows of
// them holds a control byte.
#include <optional>
#include <string>
#include <string_view>

#include "common/crc32.h"
#include "common/error.h"
#include "common/memory_rule.h"
#include "driver/failure_text.h"
#include "driver/trailer_lines.h"
#include "frontend/console.h"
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

unsigned width(unsigned flags, unsigned one_byte, unsigned two_bytes) {
  if ((flags & one_byte) != 0) return 1;
  return (flags & two_bytes) != 0 ? 2 : 4;
}

// The records in front of `records_end` replayed in memory, or nothing when
// one of them is damaged: cut by the end of the records, or copying from
// outside the old file.
std::optional<Bytes> replay_in_memory(const std::uint8_t* patch, std::uint64_t records_end) {
  Bytes rebuilt;
  std::uint64_t at = 0;
  auto number = [&](unsigned bytes, std::uint64_t& value) {
    if (at + bytes > records_end) return false;
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t{patch[at + i]} << (8 * i);
    at += bytes;
    return true;
  };
  while (at < records_end) {
    unsigned flags = patch[at++];
    std::uint64_t first = 0, second = 0;
    if (!number(width(flags, 0x02, 0x04), first)) return std::nullopt;
    if ((flags & 0x01) != 0) {
      if (!number(width(flags, 0x08, 0x10), second) || first + second > kOldSize) return std::nullopt;
      rebuilt.insert(rebuilt.end(), old_bytes().begin() + static_cast<std::ptrdiff_t>(first),
                     old_bytes().begin() + static_cast<std::ptrdiff_t>(first + second));
    } else {
      if (at + first > records_end) return std::nullopt;
      rebuilt.insert(rebuilt.end(), patch + at, patch + at + first);
      at += first;
    }
  }
  return rebuilt;
}

std::uint32_t crc_of(const Bytes& bytes) { return quorvanta::crc32_update(0, bytes.data(), bytes.size()); }

bool no_room(std::size_t) { return false; }

enum class Reach { held, on_demand, streamed };

// The engine's result, or the refusal's message.
struct Result {
  std::optional<std::string> rebuilt;
  std::string refusal;
};

Result apply(const std::uint8_t* data, std::size_t size, const quorvanta::Trailer& trailer, Reach reach) {
  using namespace quorvanta;
  MemorySource held_old(old_bytes().data(), old_bytes().size(), "old");
  MemorySource held_patch(data, size, "patch");
  fuzz::OnDemandSource read_old(old_bytes().data(), old_bytes().size(), "old");
  fuzz::OnDemandSource read_patch(data, size, "patch");
  std::optional<ScopedTrialAllocation> short_of_memory;
  if (reach == Reach::streamed) short_of_memory.emplace(no_room);
  ByteSource& old_file = reach == Reach::held ? static_cast<ByteSource&>(held_old) : read_old;
  ByteSource& patch = reach == Reach::held ? static_cast<ByteSource&>(held_patch) : read_patch;
  MemorySink out("new");
  Result result;
  try {
    patch_apply(old_file, patch, trailer, out);
    result.rebuilt = out.take();
  } catch (const Error& error) {
    result.refusal = failure_text(error);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  MemorySource patch(data, size, "patch");
  {
    fuzz::QuietConsole quiet;
    try {
      show_trailer(patch);
    } catch (const Error& error) {
      report_text(failure_text(error));
    }
    fuzz::check_shown_text(quiet.said());
  }
  Trailer trailer;
  const TrailerVerdict verdict = trailer_read(patch, trailer);
  if (verdict != TrailerVerdict::accepted) {
    if (verdict == TrailerVerdict::too_big || verdict == TrailerVerdict::unreadable) finding("an impossible verdict");
    return 0;
  }
  const std::size_t records_end = trailer.records_end;
  if (records_end > size || size - records_end > 4095 ||
      std::string_view(reinterpret_cast<const char*>(data) + records_end, size - records_end).substr(0, 10) !=
          "Quorvanta|") {
    finding("accepted a trailer that isn't one");
  }

  // What the engine must make of the accepted patch: the old file refused
  // (wrong size or CRC-32), the patch refused (nothing expected), or
  // exactly the bytes of the in-memory replay.
  const RecordedChecksums& recorded = trailer.checksums;
  const bool old_differs = (trailer.old_size != 0 && trailer.old_size != static_cast<std::int32_t>(kOldSize)) ||
                           (recorded.old_crc && *recorded.old_crc != crc_of(old_bytes()));
  std::optional<Bytes> expected;
  if (!old_differs) expected = replay_in_memory(data, records_end);
  if (expected && ((recorded.new_length && *recorded.new_length != expected->size()) ||
                   (recorded.new_crc && *recorded.new_crc != crc_of(*expected)))) {
    expected.reset();
  }
  const Result held = apply(data, size, trailer, Reach::held);
  if (held.rebuilt) {
    if (!expected) finding("a damaged patch was applied");
    if (Bytes(held.rebuilt->begin(), held.rebuilt->end()) != *expected)
      finding("the new file differs from the records");
  } else {
    if (expected) finding("a sound patch was refused");
    if (held.refusal.find(old_differs ? "'Old' file is different" : "\"patch\"") == std::string::npos) {
      finding("a refusal that doesn't say what is wrong");
    }
  }
  for (Reach reach : {Reach::on_demand, Reach::streamed}) {
    const Result other = apply(data, size, trailer, reach);
    if (other.rebuilt != held.rebuilt || other.refusal != held.refusal) {
      finding("the old file read on demand or streamed gives another result than held");
    }
  }
  return 0;
}
