#include "patchfile/patch_applier.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/console.h"
#include "common/crc32.h"
#include "patchfile/format.h"
#include "patchfile/record_io.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

// Room the whole old file must leave in memory to be held whole.
constexpr std::size_t kOldFileSpare = 0x1E00000;  // 30 MiB

constexpr const char* kOldDiffers = "'Old' file is different from the one used to create this patch\n";
constexpr const char* kOldTooBig = "\"%s\" is 2 GiB or larger; only files below 2 GiB can be patched.\n";
constexpr const char* kUnreadable = "Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n";
constexpr const char* kRecordCut =
    "\"%s\" is damaged or incomplete: its last record is cut off by the end of the records. Nothing was saved.\n";
constexpr const char* kRebuildsTooMuch =
    "\"%s\" is damaged: it would rebuild a file of 2 GiB or more, larger than any file a patch is made from. "
    "Nothing was saved.\n";
constexpr const char* kCopyOutsideOld =
    "\"%s\" is damaged or was made from a different old file: it copies bytes from past the old file's end. "
    "Nothing was saved.\n";

constexpr const char* kResultDiffers =
    "\"%s\" is damaged: the file it rebuilds is not the one it was made to produce (its length or CRC-32 "
    "differs from the recorded one). Nothing was saved.\n";

// Width of a record's first number: its offset or, in a literal record, its
// length. Both bits set, the narrower width wins.
unsigned first_width(std::uint8_t flags) {
  if ((flags & format::kFirstIs1Byte) != 0) return 1;
  return (flags & format::kFirstIs2Bytes) != 0 ? 2 : 4;
}

// Width of a copy record's length.
unsigned second_width(std::uint8_t flags) {
  if ((flags & format::kSecondIs1Byte) != 0) return 1;
  return (flags & format::kSecondIs2Bytes) != 0 ? 2 : 4;
}

// The replay of one job's records. `at` follows the patch file's position:
// every read of the patch goes through here, so it never has to be asked.
class Replay {
 public:
  // `old_bytes`: the whole old file when it is held in memory, else null.
  Replay(PatchJob& job, std::uint64_t old_size, const std::uint8_t* old_bytes)
      : job_(job), old_size_(old_size), old_bytes_(old_bytes) {}

  void run() {
    if (!job_.patch_file.seek(0)) refuse(kUnreadable);
    while (at_ < job_.records_end) replay_record();
  }

 private:
  [[noreturn]] void refuse(MessageFormat message) { fatal(message, job_.patch_path.c_str()); }

  void replay_record() {
    int flags = job_.patch_file.read_byte();
    if (flags < 0) refuse(kUnreadable);
    at_ += 1;
    std::uint8_t bits = static_cast<std::uint8_t>(flags);
    if ((bits & format::kCopyRecord) != 0) {
      std::uint32_t offset = read_number(first_width(bits));
      std::uint32_t length = read_number(second_width(bits));
      if (std::uint64_t{offset} + length > old_size_) refuse(kCopyOutsideOld);
      count_rebuilt(length);
      if (old_bytes_ != nullptr) job_.new_file.write(old_bytes_ + offset, length);
      else copy_range(job_.new_file, job_.old_file, offset, length);
    } else {
      std::uint32_t length = read_number(first_width(bits));
      if (at_ + length > job_.records_end) refuse(kRecordCut);
      count_rebuilt(length);
      copy_range(job_.new_file, job_.patch_file, at_, length);
      at_ += length;
    }
  }

  // No patch made from files below 2 GiB rebuilds one of 2 GiB or more; a
  // patch that would (a few bytes of copy records can ask for terabytes)
  // is refused before it fills the disk.
  void count_rebuilt(std::uint32_t length) {
    rebuilt_ += length;
    if (rebuilt_ >= kMaxFileSize) refuse(kRebuildsTooMuch);
  }

  // A number must lie in front of the trailer: bytes of the trailer taken as
  // a number mean the record was cut.
  std::uint32_t read_number(unsigned width) {
    if (at_ + width > job_.records_end) refuse(kRecordCut);
    std::uint32_t value = 0;
    bool read = false;
    if (width == 1) {
      int byte = job_.patch_file.read_byte();
      read = byte >= 0;
      value = static_cast<std::uint32_t>(byte);
    } else if (width == 2) {
      std::uint16_t half = 0;
      read = read_u16le(job_.patch_file, half);
      value = half;
    } else {
      read = read_u32le(job_.patch_file, value);
    }
    if (!read) refuse(kUnreadable);
    at_ += width;
    return value;
  }

  PatchJob& job_;
  std::uint64_t old_size_;
  const std::uint8_t* old_bytes_;
  std::uint64_t at_ = 0;
  std::uint64_t rebuilt_ = 0;
};

// The old file's size, after the checks that come before any replay.
std::uint64_t checked_old_size(PatchJob& job) {
  std::optional<std::uint64_t> size = job.old_file.measure_size();
  if (!size) fatal(kUnreadable, job.old_path.c_str());
  if (*size >= kMaxFileSize) fatal(kOldTooBig, job.old_path.c_str());
  if (job.old_size != 0 && static_cast<std::int64_t>(*size) != job.old_size) fatal(kOldDiffers);
  return *size;
}

// Copy records take their bytes from anywhere in the old file, seldom near
// the last ones, so the old file is held whole when it fits with room to
// spare (the rule of the create engine's old-file cache); otherwise they are
// read from the file. Memory shortage in the trial is no error.
std::unique_ptr<std::uint8_t[]> load_old_file(PatchJob& job, std::uint64_t old_size) {
  void* trial = std::malloc(static_cast<std::size_t>(old_size) + kOldFileSpare);
  if (trial == nullptr) return nullptr;
  std::free(trial);
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(old_size) + 1);
  platform::advise_large_pages(bytes.get(), static_cast<std::size_t>(old_size) + 1);
  if (!job.old_file.seek(0) || job.old_file.read(bytes.get(), old_size) != old_size) {
    fatal(kUnreadable, job.old_path.c_str());
  }
  return bytes;
}

// A recorded CRC-32 of the old file, checked before anything is written.
void check_old_crc(PatchJob& job, std::uint64_t old_size, const std::uint8_t* old_bytes) {
  if (!job.checksums.old_crc) return;
  std::uint32_t crc = 0;
  if (old_bytes != nullptr) {
    crc = crc32_update(0, old_bytes, static_cast<std::size_t>(old_size));
  } else {
    std::optional<FileChecksum> sum = crc32_file(job.old_file);
    if (!sum || sum->size != old_size) fatal(kUnreadable, job.old_path.c_str());
    crc = sum->crc;
  }
  if (crc != *job.checksums.old_crc) fatal(kOldDiffers);
}

// The recorded length and CRC-32 of the result, checked on what was written
// before anything is committed.
void check_result(PatchJob& job) {
  const RecordedChecksums& recorded = job.checksums;
  if (!recorded.new_length && !recorded.new_crc) return;
  File written = job.new_file.read_back();
  std::optional<FileChecksum> sum = crc32_file(written);
  if (!sum) fatal(kUnreadable, job.new_path.c_str());
  if ((recorded.new_length && sum->size != *recorded.new_length) ||
      (recorded.new_crc && sum->crc != *recorded.new_crc)) {
    fatal(kResultDiffers, job.patch_path.c_str());
  }
}

}  // namespace

void replay_records(PatchJob& job) {
  std::uint64_t old_size = checked_old_size(job);
  std::unique_ptr<std::uint8_t[]> old_bytes = load_old_file(job, old_size);
  check_old_crc(job, old_size, old_bytes.get());
  Replay(job, old_size, old_bytes.get()).run();
  check_result(job);
}

void apply_patch(PatchJob& job) {
  replay_records(job);
  job.old_file.close();
  job.new_file.commit();
  job.patch_file.close();
}

}  // namespace quorvanta
