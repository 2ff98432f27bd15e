#include "cli/patch_stats.h"

#include "common/console.h"
#include "patchfile/format.h"
#include "patchfile/record_io.h"

namespace quorvanta {
namespace {

constexpr const char* kDamaged = "\"%s\" is damaged: a record is cut short or runs into the trailer.\n";

std::uint32_t read_number(PatchJob& job, unsigned width) {
  std::uint32_t value = 0;
  bool ok = true;
  if (width == 1) {
    int byte = job.patch_file.read_byte();
    ok = byte >= 0;
    value = static_cast<std::uint32_t>(byte);
  } else if (width == 2) {
    std::uint16_t narrow = 0;
    ok = read_u16le(job.patch_file, narrow);
    value = narrow;
  } else {
    ok = read_u32le(job.patch_file, value);
  }
  if (!ok) fatal(kDamaged, job.patch_path.c_str());
  return value;
}

unsigned first_width(std::uint8_t flags) {
  return (flags & format::kFirstIs1Byte) != 0 ? 1u : (flags & format::kFirstIs2Bytes) != 0 ? 2u : 4u;
}

unsigned second_width(std::uint8_t flags) {
  return (flags & format::kSecondIs1Byte) != 0 ? 1u : (flags & format::kSecondIs2Bytes) != 0 ? 2u : 4u;
}

}  // namespace

PatchStats patch_stats(PatchJob& job) {
  PatchStats stats;
  std::optional<std::uint64_t> size = job.patch_file.measure_size();
  if (!size || !job.patch_file.seek(0)) fatal("Can't read \"%s\".\n", job.patch_path.c_str());
  stats.patch_size = *size;
  std::uint64_t at = 0;
  while (at < job.records_end) {
    int flags = job.patch_file.read_byte();
    if (flags < 0) fatal(kDamaged, job.patch_path.c_str());
    auto bits = static_cast<std::uint8_t>(flags);
    if ((bits & format::kCopyRecord) != 0) {
      read_number(job, first_width(bits));
      stats.copy_bytes += read_number(job, second_width(bits));
      ++stats.copy_records;
      at += 1 + first_width(bits) + second_width(bits);
    } else {
      std::uint32_t length = read_number(job, first_width(bits));
      at += 1 + first_width(bits) + std::uint64_t{length};
      if (at > job.records_end || !job.patch_file.seek(at)) fatal(kDamaged, job.patch_path.c_str());
      stats.literal_bytes += length;
      ++stats.literal_records;
    }
    if (at > job.records_end) fatal(kDamaged, job.patch_path.c_str());
  }
  return stats;
}

}  // namespace quorvanta
