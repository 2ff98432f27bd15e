#include "builder/patch_emitter.h"

#include <chrono>

#include "common/error.h"
#include "common/held_source.h"
#include "common/limits.h"
#include "patchfile/record_io.h"

namespace quorvanta {

void emit_match(PatchEmitter& emitter, const Match& match) {
  if (emitter.emitted_end < match.new_pos) {
    write_literal_record(*emitter.patch_file, *emitter.new_file, emitter.emitted_end,
                         match.new_pos - emitter.emitted_end);
  }
  write_copy_record(*emitter.patch_file, match.old_offset, match.length);
  ++emitter.copy_count;
  emitter.emitted_end = match.new_pos + match.length;
}

void emit_end(PatchEmitter& emitter, std::uint32_t new_size, const std::string& old_name, const std::string& new_name,
              std::uint32_t old_size, std::string_view trailer_fields) {
  if (emitter.emitted_end < new_size) {
    write_final_literal_record(*emitter.patch_file, *emitter.new_file, emitter.emitted_end,
                               new_size - emitter.emitted_end);
  }
  write_trailer(*emitter.patch_file, old_name, new_name, static_cast<std::int32_t>(old_size), trailer_fields);
}

namespace {

BuildResult build(ByteSource& old_file, ByteSource& new_file, const std::string& old_name, const std::string& new_name,
                  ByteSink& patch, BuildEvents& events, const BuildOptions& options) {
  BuildResult result;
  result.old_size = size_below_limit(old_file.size(), old_file.name());
  size_below_limit(new_file.size(), new_file.name());
  // The new file is read front to back by the walk and again, in pieces, for
  // every literal record: held in memory once when it fits (a source with
  // its bytes in memory already is used as it is).
  std::unique_ptr<HeldSource> new_held;
  if (new_file.bytes() == nullptr) new_held = HeldSource::hold(new_file);
  ByteSource& new_input = new_held != nullptr ? static_cast<ByteSource&>(*new_held) : new_file;
  PatchEmitter emitter{&patch, &new_input};
  using Clock = std::chrono::steady_clock;
  BuildTimes* times = options.search.times;
  SearchResult found;
  if (times == nullptr) {
    found = search_matches(
        old_file, new_input, events, [&emitter](const Match& match) { emit_match(emitter, match); }, options.search);
  } else {
    // The records are written inside the walk: their time moves from the
    // walk to the emission.
    double emitting = 0;
    auto timed_emit = [&emitter, &emitting](const Match& match) {
      const Clock::time_point start = Clock::now();
      emit_match(emitter, match);
      emitting += std::chrono::duration<double>(Clock::now() - start).count();
    };
    found = search_matches(old_file, new_input, events, timed_emit, options.search);
    times->walk -= emitting;
    times->emission += emitting;
  }
  result.new_size = found.new_size;
  result.index_threads = found.index_threads;
  result.copy_count = emitter.copy_count;
  if (emitter.copy_count == 0 && options.refuse_unrelated) {
    throw_error(ErrorCode::nothing_in_common, ErrorDetail::nothing_in_common);
  }
  const Clock::time_point end_start = Clock::now();
  emit_end(emitter, result.new_size, old_name, new_name, result.old_size, options.trailer_fields);
  if (times != nullptr) times->emission += std::chrono::duration<double>(Clock::now() - end_start).count();
  // Zeros read in place of a file's lost bytes would make another patch.
  old_file.check_unchanged();
  new_file.check_unchanged();
  return result;
}

}  // namespace

BuildResult patch_build(ByteSource& old_file, ByteSource& new_file, const std::string& old_name,
                        const std::string& new_name, ByteSink& patch, BuildEvents& events,
                        const BuildOptions& options) {
  try {
    return build(old_file, new_file, old_name, new_name, patch, events, options);
  } catch (const Error&) {
    old_file.check_unchanged();
    new_file.check_unchanged();
    throw;
  }
}

}  // namespace quorvanta
