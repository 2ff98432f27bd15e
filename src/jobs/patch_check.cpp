#include "jobs/patch_check.h"

#include "common/compare_sink.h"
#include "common/error.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {
namespace {

// Why the patch does not rebuild the new file, as far as the inputs tell;
// `failure` is the replay's own, when it failed.
[[noreturn]] void refuse(const CheckedInput& old_file, const CheckedInput& new_file, const Error* failure) {
  for (const CheckedInput* input : {&new_file, &old_file}) {
    if (input_changed(input->input, input->crc)) {
      throw_error(ErrorCode::input_changed, ErrorDetail::changed_while_made, input->input.name());
    }
  }
  if (failure != nullptr && failure->code() == ErrorCode::cant_read) throw *failure;
  throw_error(ErrorCode::internal, ErrorDetail::patch_not_rebuilt, new_file.input.name());
}

}  // namespace

void patch_check(ByteSource& patch, const CheckedInput& old_file, const CheckedInput& new_file,
                 const std::optional<RecordedChecksums>& recorded, JobEvents* events) {
  Trailer trailer;
  const TrailerVerdict verdict = trailer_read(patch, trailer);
  if (verdict == TrailerVerdict::unreadable) {
    const Error unread(ErrorCode::cant_read, ErrorDetail::read_failed, patch.name());
    refuse(old_file, new_file, &unread);
  }
  if (verdict != TrailerVerdict::accepted || trailer.checksums != recorded.value_or(RecordedChecksums{})) {
    refuse(old_file, new_file, nullptr);
  }
  CompareSink compare(*new_file.input.source);
  JobEvents quiet;
  const std::uint64_t total = new_file.input.source->size();
  TellingSink told(compare, events != nullptr ? *events : quiet, &JobEvents::checking, total);
  try {
    patch_apply(*old_file.input.source, patch, trailer, told);
  } catch (const Error& error) {
    // The old file's size or CRC-32 no longer as recorded, a file that
    // reads short, a result that is not what the fields describe.
    switch (error.code()) {
      case ErrorCode::wrong_old_file:
      case ErrorCode::cant_read:
      case ErrorCode::damaged: refuse(old_file, new_file, &error);
      default: throw;
    }
  }
  if (!compare.matches()) refuse(old_file, new_file, nullptr);
  told.tell_whole();
}

}  // namespace quorvanta
