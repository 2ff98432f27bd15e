/*
 * Reads the patch's trailer, applies the patch to the old file and compares the output with the
 * new one. A mismatch found on the way ends in refuse, which looks at the inputs again to tell a
 * file that changed from a patch that is wrong, so this second look costs nothing when the check
 * succeeds.
 */
#include "cli/patch_check.h"

#include "common/compare_sink.h"
#include "common/crc32.h"
#include "common/error.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChanged = "\"%s\" changed while the patch was being made; nothing was saved.\n";
constexpr const char* kNotRebuilt =
    "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
    "please report it with the two files.\n";

bool changed(CheckedInput& input) {
  if (!input.path.empty()) {
    std::error_code error;
    const fs::file_time_type now = fs::last_write_time(input.path, error);
    if (error || !input.modified || now != *input.modified) return true;
    const std::uintmax_t size = fs::file_size(input.path, error);
    if (error || size != input.source->size()) return true;
  }
  // The time and size tests are cheap and come first; the CRC-32 reads the whole source again and
  // catches a rewrite that left both as they were.
  if (!input.crc) return false;
  try {
    return crc32_source(*input.source) != *input.crc;
  } catch (const Error&) {
    return true;  // it shrank
  }
}

[[noreturn]] void refuse(CheckedInput& old_file, CheckedInput& new_file) {
  // The new file is looked at first, so it is the one named when both have changed.
  if (changed(new_file)) throw_error(ErrorCode::input_changed, kChanged, new_file.name);
  if (changed(old_file)) throw_error(ErrorCode::input_changed, kChanged, old_file.name);
  throw_error(ErrorCode::internal, kNotRebuilt, new_file.name);
}

}  // namespace

void patch_check(ByteSource& patch, CheckedInput& old_file, CheckedInput& new_file,
                 const std::optional<RecordedChecksums>& recorded) {
  Trailer trailer;
  // With nothing recorded the fields are compared with empty ones, so a trailer that carries some
  // fails too.
  if (trailer_read(patch, trailer) != TrailerVerdict::accepted ||
      trailer.checksums != recorded.value_or(RecordedChecksums{})) {
    refuse(old_file, new_file);
  }
  CompareSink compare(*new_file.source);
  try {
    patch_apply(*old_file.source, patch, trailer, compare);
  } catch (const Error& error) {
    // The old file's size or CRC-32 no longer as recorded, a file that
    // reads short, a result that is not what the fields describe.
    switch (error.code()) {
      case ErrorCode::wrong_old_file:
      case ErrorCode::cant_read:
      case ErrorCode::damaged: refuse(old_file, new_file);
      default: throw;
    }
  }
  if (!compare.matches()) refuse(old_file, new_file);
}

}  // namespace quorvanta
