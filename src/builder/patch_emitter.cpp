#include "builder/patch_emitter.h"

#include <chrono>

#include "common/console.h"
#include "patchfile/record_io.h"

namespace quorvanta {
namespace {

// The size of an input, refused when it can't be measured or is too large
// for the patch's 32-bit offsets. Leaves the file at its start.
std::uint32_t measure_input(File& file) {
  std::optional<std::uint64_t> size = file.measure_size();
  if (!size || !file.seek(0)) fatal("Can't read \"%s\": its size can't be measured.\n", file.path().c_str());
  return size_within_limit(file, *size);
}

}  // namespace

void emit_match(PatchEmitter& emitter, const Match& match) {
  if (emitter.emitted_end < match.new_pos) {
    write_literal_record(*emitter.patch_file, *emitter.new_file, emitter.emitted_end,
                         match.new_pos - emitter.emitted_end);
  }
  write_copy_record(*emitter.patch_file, match.old_offset, match.length);
  ++emitter.copy_count;
  emitter.emitted_end = match.new_pos + match.length;
}

void finish_patch(PatchEmitter& emitter, PatchJob& job, std::uint32_t new_size, std::uint32_t old_size,
                  std::string_view trailer_extra) {
  if (emitter.copy_count == 0) {
    // A patch of nothing but literal bytes would only be a larger copy of
    // the new file. Nothing was written; whatever stood at the chosen path
    // stays.
    job.patch_file.close();
    fatal("These files have nothing much in common\n");
  }
  if (emitter.emitted_end < new_size) {
    write_final_literal_record(*emitter.patch_file, *emitter.new_file, emitter.emitted_end,
                               new_size - emitter.emitted_end);
  }
  write_trailer(job.patch_file, job.old_name, job.new_name, static_cast<std::int32_t>(old_size), trailer_extra);
}

void write_patch(PatchJob& job, std::string_view trailer_extra, const SearchOptions& options) {
  const std::uint32_t old_size = measure_input(job.old_file);
  measure_input(job.new_file);
  PatchEmitter emitter{&job.patch_file, &job.new_file};
  using Clock = std::chrono::steady_clock;
  BuildTimes* times = options.times;
  std::uint32_t new_size = 0;
  if (times == nullptr) {
    new_size = search_matches(job, old_size, [&emitter](const Match& match) { emit_match(emitter, match); }, options);
  } else {
    // The records are written inside the walk: their time moves from the
    // walk to the emission.
    double emitting = 0;
    auto timed_emit = [&emitter, &emitting](const Match& match) {
      const Clock::time_point start = Clock::now();
      emit_match(emitter, match);
      emitting += std::chrono::duration<double>(Clock::now() - start).count();
    };
    new_size = search_matches(job, old_size, timed_emit, options);
    times->walk -= emitting;
    times->emission += emitting;
  }
  const Clock::time_point finish_start = Clock::now();
  finish_patch(emitter, job, new_size, old_size, trailer_extra);
  if (times != nullptr) times->emission += std::chrono::duration<double>(Clock::now() - finish_start).count();
}

void build_patch(PatchJob& job, const SearchOptions& options) {
  write_patch(job, {}, options);
  job.old_file.close();
  job.new_file.close();
  job.patch_file.commit();
}

}  // namespace quorvanta
