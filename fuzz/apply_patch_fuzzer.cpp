// Apply mode's engine on an arbitrary patch: the input is the whole patch
// file, applied to a fixed old file of 1500 bytes.
//
// Whatever the patch holds, the run must either end through `fatal`, saying
// why, with nothing created at the new path and no temporary file left, or
// complete with exactly the bytes that an independent in-memory replay of
// the accepted records gives, and only when the recorded checksums, if any,
// hold. Whatever names the trailer records, nothing said on the console
// holds a control byte.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/crc32.h"
#include "common/patch_job.h"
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
    quorvanta::fuzz::write_whole_file(quorvanta::fuzz::scratch_file("old"), made.data(), made.size());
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

void check_nothing_left_behind() {
  if (quorvanta::fuzz::scratch_entries() != std::vector<std::string>{"old", "patch"}) {
    finding("a file was left behind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  old_bytes();
  const std::string patch_path = fuzz::scratch_file("patch");
  const std::string new_path = fuzz::scratch_file("new");
  fuzz::write_whole_file(patch_path, data, size);

  fuzz::QuietConsole quiet;
  PatchJob job;
  job.patch_path = patch_path;
  job.old_path = fuzz::scratch_file("old");
  job.new_path = new_path;
  job.patch_file = File::open_input(job.patch_path);
  try {
    read_trailer(job);
  } catch (const fuzz::RunEnded&) {
    fuzz::check_shown_text(quiet.said());
    if (quiet.said().find("is not a valid Quorvanta file") == std::string::npos) finding("an unexplained refusal");
    return 0;
  }
  if (job.records_end > size || size - job.records_end > 4095 ||
      std::string_view(reinterpret_cast<const char*>(data) + job.records_end, size - job.records_end)
              .substr(0, 10) != "Quorvanta|") {
    finding("accepted a trailer that isn't one");
  }

  // What the engine must make of the accepted patch: the old file refused
  // (wrong size or CRC-32), the patch refused (nothing expected), or
  // exactly the bytes of the in-memory replay.
  const RecordedChecksums& recorded = job.checksums;
  const bool old_differs = (job.old_size != 0 && job.old_size != static_cast<std::int32_t>(kOldSize)) ||
                           (recorded.old_crc && *recorded.old_crc != crc_of(old_bytes()));
  std::optional<Bytes> expected;
  if (!old_differs) expected = replay_in_memory(data, job.records_end);
  if (expected && ((recorded.new_length && *recorded.new_length != expected->size()) ||
                   (recorded.new_crc && *recorded.new_crc != crc_of(*expected)))) {
    expected.reset();
  }
  job.old_file = File::open_input(job.old_path);
  job.new_file = File::create_output(job.new_path);
  try {
    apply_patch(job);
  } catch (const fuzz::RunEnded&) {
    fuzz::check_shown_text(quiet.said());
    if (expected) finding("a sound patch was refused");
    if (quiet.said().find(old_differs ? "'Old' file is different" : patch_path.c_str()) == std::string::npos) {
      finding("a refusal that doesn't say what is wrong");
    }
    check_nothing_left_behind();
    return 0;
  }
  fuzz::check_shown_text(quiet.said());
  if (!expected) finding("a damaged patch was applied");
  if (fuzz::read_whole_file(new_path) != *expected) finding("the new file differs from the records");
  std::filesystem::remove(new_path);
  check_nothing_left_behind();
  return 0;
}
