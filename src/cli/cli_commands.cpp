#include "cli/cli_commands.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "builder/patch_emitter.h"
#include "cli/cli_messages.h"
#include "cli/cli_streams.h"
#include "cli/patch_check.h"
#include "cli/patch_info.h"
#include "cli/patch_stats.h"
#include "common/console.h"
#include "common/crc32.h"
#include "common/display_name.h"
#include "common/error.h"
#include "common/file_source.h"
#include "common/gzip_stream.h"
#include "common/limits.h"
#include "common/output_file.h"
#include "common/text_format.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"
#include "platform/file_system_path.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// A compressed file that is, or expands to, more than this is not read only
// to see whether the arguments were swapped.
constexpr std::uint64_t kLargestPatchToProbe = 64u << 20;

// Ends the run with `line` (already in the command-line form) and status 1;
// outputs not committed are discarded.
[[noreturn]] void fail(const std::string& line) { fatal_text(line); }

[[noreturn]] void fail(std::string_view subject, std::string_view what, int system_error = 0) {
  fail(cli_message(subject, what, system_error));
}

bool is_stream(const std::string& path) { return path == kStandardStream; }

// What the create engine tells, as -v and the terminal decide.
class CliBuildEvents final : public BuildEvents {
 public:
  explicit CliBuildEvents(CliConsole& console) : console_(console) {}
  void phase(BuildPhase phase) override {
    if (console_.verbose()) console_.write(build_phase_text(phase));
  }
  void progress(std::int32_t percent) override { console_.progress(percent); }

 private:
  CliConsole& console_;
};

// An input and what it was like when it was opened, to tell later whether it
// changed underneath the run.
struct Input {
  std::string path;  // as given
  std::unique_ptr<ByteSource> source;
  std::optional<fs::file_time_type> modified;  // none for standard input
};

Input open_input(const std::string& path) {
  Input input;
  input.path = path;
  if (is_stream(path)) {
    if (platform::stdin_is_terminal()) {
      fail("", "standard input is a terminal; pipe the file in or give its name instead of '-'");
    }
    input.source = std::make_unique<HeldSource>(stdin_read_whole());
    return input;
  }
  errno = 0;
  std::unique_ptr<FileSource> file = FileSource::open(path);
  if (file == nullptr) {
    const int reason = errno;
    switch (platform::path_kind(path)) {
      case platform::PathKind::folder: fail(path, "is a folder, not a file");
      case platform::PathKind::special:
        fail(path, "not a regular file (a device, a pipe or a socket); only regular files can be read");
      case platform::PathKind::link_loop: fail(path, "a symbolic link that loops or goes through too many links");
      default: fail(path, "can't open", reason);
    }
  }
  std::error_code ignored;
  fs::file_time_type modified = fs::last_write_time(platform::file_system_path(path), ignored);
  if (!ignored) input.modified = modified;
  input.source = std::move(file);
  return input;
}

// The name a trailer records for an input: none for standard input.
std::string recorded_name(const Input& input) { return is_stream(input.path) ? std::string() : input.path; }

// True when the file at `path` reads as a patch, plain or compressed.
bool looks_like_patch(const std::string& path) {
  if (is_stream(path)) return false;
  try {
    std::unique_ptr<ByteSource> source = FileSource::open(path);
    if (source == nullptr) return false;
    if (gzip_detect(*source)) {
      if (source->size() > kLargestPatchToProbe) return false;
      source = std::make_unique<HeldSource>(gzip_decompress(*source, kLargestPatchToProbe));
    }
    Trailer trailer;
    return trailer_read(*source, trailer) == TrailerVerdict::accepted;
  } catch (const Error&) {
    return false;
  }
}

struct Argument {
  const std::string* path;
  const char* role;  // "OLD", "NEW", "PATCH"
};

// When a file given as OLD or NEW is a patch and `patch`, given as PATCH, is
// not one, the arguments were most likely given in another order: says so,
// with the order, instead of what the caller would have said.
void refuse_if_swapped(const CliOptions& options, const std::vector<Argument>& others, const Argument& patch) {
  for (const Argument& other : others) {
    if (!looks_like_patch(*other.path)) continue;
    std::error_code ignored;
    const bool exists = fs::exists(fs::symlink_status(platform::file_system_path(*patch.path), ignored));
    const std::string command = options.command == CliCommand::create ? "create" : "apply";
    fail("", "the files look swapped: " + cli_shown(*other.path) + " (given as " + other.role + ") is a patch and " +
                 cli_shown(*patch.path) + " (given as PATCH) " + (exists ? "is not" : "does not exist") +
                 "; the order is: quorvanta " + command + " OLD NEW PATCH");
  }
}

bool same_file(const std::string& a, const std::string& b) {
  if (is_stream(a) || is_stream(b)) return false;
  std::error_code ignored;
  return fs::equivalent(platform::file_system_path(a), platform::file_system_path(b), ignored);
}

// Refuses an output that can't or must not be written: standard output that
// is a terminal (for bytes that are not text), a folder, one of the
// command's inputs (replacing it would lose it), and without -f a file that
// exists (a symbolic link counts, even a dangling one).
void check_output(const CliOptions& options, const Argument& output, const std::vector<Argument>& inputs,
                  const std::vector<Argument>& others, const Argument& patch) {
  const std::string& path = *output.path;
  if (is_stream(path)) {
    if (platform::stdout_is_terminal()) {
      fail("", std::string("standard output is a terminal; redirect it or give ") + output.role +
                   " a file name instead of '-'");
    }
    return;
  }
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(platform::file_system_path(path), ignored))) return;
  // None of these can be replaced by the result, -f or not.
  switch (platform::path_kind(path)) {
    case platform::PathKind::folder: fail(path, "is a folder; give the name of a file to write");
    case platform::PathKind::special:
      fail(path, "not a regular file (a device, a pipe or a socket); it can't be replaced");
    case platform::PathKind::link_loop: fail(path, "a symbolic link that loops or goes through too many links");
    default: break;
  }
  for (const Argument& input : inputs) {
    if (same_file(path, *input.path)) fail(path, "is also an input; it would be lost; choose another output");
  }
  if (!options.force) {
    if (!looks_like_patch(*patch.path)) refuse_if_swapped(options, others, patch);
    fail(path, "already exists; use -f to replace it");
  }
}

std::unique_ptr<OutputFile> create_output(const std::string& path) {
  errno = 0;
  std::unique_ptr<OutputFile> output = OutputFile::create(path);
  if (output == nullptr) {
    const int reason = errno;
    fail(path, "can't create a file beside it (is its folder there and writable?)", reason);
  }
  return output;
}

// A patch as read: decompressed when it was stored compressed.
struct PatchInput {
  std::unique_ptr<ByteSource> source;
  Trailer trailer;
  bool gzip = false;
  std::uint64_t stored_size = 0;
};

PatchInput open_patch(const CliOptions& options, const Argument& patch, const std::vector<Argument>& others) {
  const std::string& path = *patch.path;
  std::error_code ignored;
  if (!is_stream(path) && !fs::exists(fs::symlink_status(platform::file_system_path(path), ignored)))
    refuse_if_swapped(options, others, patch);
  PatchInput input;
  input.source = open_input(path).source;
  input.stored_size = input.source->size();
  if (gzip_detect(*input.source)) {
    input.source = std::make_unique<HeldSource>(gzip_decompress(*input.source));
    input.gzip = true;
  }
  TrailerVerdict verdict = trailer_read(*input.source, input.trailer);
  if (verdict != TrailerVerdict::accepted) {
    if (verdict != TrailerVerdict::unreadable) refuse_if_swapped(options, others, patch);
    trailer_refuse(verdict, input.source->name());
  }
  return input;
}

// --- create ---------------------------------------------------------------

CheckedInput checked(Input& input, const std::optional<std::uint32_t>& crc) {
  CheckedInput check;
  check.name = input.source->name();
  check.source = input.source.get();
  if (input.modified) {
    check.path = platform::file_system_path(input.path);
    check.modified = input.modified;
  }
  check.crc = crc;
  return check;
}

[[noreturn]] void run_create(const CliOptions& options, CliConsole& console) {
  const Argument old_arg{&options.paths[0], "OLD"};
  const Argument new_arg{&options.paths[1], "NEW"};
  const Argument patch_arg{&options.paths[2], "PATCH"};
  const std::string& patch_path = options.paths[2];
  check_output(options, patch_arg, {old_arg, new_arg}, {old_arg, new_arg}, patch_arg);
  Input old_file = open_input(*old_arg.path);
  Input new_file = open_input(*new_arg.path);
  std::unique_ptr<OutputFile> file_output;
  if (!is_stream(patch_path)) file_output = create_output(patch_path);
  if (console.verbose()) {
    console.write("old file: " + cli_shown(old_file.source->name()) +
                  "\nnew file: " + cli_shown(new_file.source->name()) + "\npatch: " + cli_shown(patch_path) +
                  (options.gzip ? " (gzip)\n" : "\n"));
  }

  std::optional<RecordedChecksums> sums;
  std::string fields;
  if (options.checksum) {
    sums = checksums_of(*old_file.source, *new_file.source);
    fields = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }

  // The plain patch goes straight to its file when that is where it is
  // kept; compressed or for standard output it is held until checked.
  const bool direct = file_output != nullptr && !options.gzip;
  MemorySink held(patch_path == kStandardStream ? kStdoutName : patch_path);
  ByteSink& plain = direct ? static_cast<ByteSink&>(*file_output) : held;
  CliBuildEvents events(console);
  BuildOptions build;
  build.trailer_fields = fields;
  build.refuse_unrelated = options.refuse_unrelated;
  build.threads = options.threads;
  BuildTimes times;
  if (options.stats) build.times = &times;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const Clock::time_point build_start = Clock::now();
  BuildResult result;
  try {
    result = patch_build(*old_file.source, *new_file.source, recorded_name(old_file), recorded_name(new_file), plain,
                         events, build);
  } catch (const Error& error) {
    if (error.code() != ErrorCode::nothing_in_common) throw;
    fail("", "the files have nothing in common; no patch was written (--refuse-unrelated)");
  }
  console.end_progress();
  // What the engine holds in memory itself counts to the index, the phase
  // that first needs it.
  times.index += seconds_since(build_start) - (times.index + times.load + times.walk + times.emission);

  const Clock::time_point verify_start = Clock::now();
  if (options.verify) {
    CheckedInput old_check = checked(old_file, sums ? sums->old_crc : std::nullopt);
    CheckedInput new_check = checked(new_file, sums ? sums->new_crc : std::nullopt);
    if (direct) {
      std::unique_ptr<FileSource> back = file_output->read_back();
      if (back == nullptr) fail(patch_path, "can't read it back to check it; nothing was saved", errno);
      patch_check(*back, old_check, new_check, sums);
    } else {
      MemorySource back(held.bytes().data(), held.bytes().size(), held.name());
      patch_check(back, old_check, new_check, sums);
    }
  }
  const double verifying = seconds_since(verify_start);
  const Clock::time_point commit_start = Clock::now();
  const std::uint64_t new_size = new_file.source->size();
  // Closed before the commit: on Windows an open file can't be replaced.
  old_file.source.reset();
  new_file.source.reset();

  std::uint64_t stored = 0;
  if (direct) {
    stored = file_output->appended();
    file_output->commit();
  } else {
    StdoutSink to_stdout;
    ByteSink& destination = file_output != nullptr ? static_cast<ByteSink&>(*file_output) : to_stdout;
    std::unique_ptr<GzipSink> gzip;
    if (options.gzip) gzip = std::make_unique<GzipSink>(destination);
    ByteSink& sink = gzip ? static_cast<ByteSink&>(*gzip) : destination;
    sink.append(held.bytes().data(), held.bytes().size());
    sink.commit();
    stored = destination.appended();
  }
  if (options.stats) {
    // Asked for by name, so shown even with -q.
    const std::string line = format_text(
        "phase times (s): index %.3f, load %.3f, walk %.3f, emission %.3f, verification %.3f, commit %.3f\n",
        times.index, times.load, times.walk, times.emission, verifying, seconds_since(commit_start));
    std::fputs(line.c_str(), stderr);
  }
  if (result.copy_count == 0 && !console.quiet()) {
    console.write(cli_message("", "the files have nothing in common; the patch carries the whole new file (" +
                                      std::to_string(new_size) + " bytes)"));
  }
  if (console.summaries()) {
    console.write("Created " + cli_shown(patch_path == kStandardStream ? kStdoutName : patch_path) + ": " +
                  std::to_string(stored) + " bytes, " + cli_percent(stored, new_size) + " of the new file" +
                  (options.gzip ? ", gzip" : "") + (options.checksum ? ", with checksums" : "") +
                  (options.verify ? ", verified" : "") + ".\n");
  }
  finish_process();
}

// --- apply ----------------------------------------------------------------

// Why the old file is not the one the patch was made from, with the facts.
[[noreturn]] void fail_wrong_old(Input& old_file, const Trailer& trailer) {
  const std::string subject = is_stream(old_file.path) ? std::string(kStdinName) : old_file.path;
  const std::uint64_t size = old_file.source->size();
  std::string what = "not the file this patch was made from: ";
  if (trailer.old_size != 0 && size != static_cast<std::uint64_t>(trailer.old_size)) {
    what += "it has " + std::to_string(size) + " bytes, the patch expects " + std::to_string(trailer.old_size);
  } else if (trailer.checksums.old_crc) {
    std::string actual = "unreadable";
    try {
      actual = cli_hex8(crc32_source(*old_file.source));
    } catch (const Error&) {
    }
    what += "its CRC-32 is " + actual + ", the patch expects " + cli_hex8(*trailer.checksums.old_crc);
  } else {
    what += "it differs";
  }
  fail(subject, what + "; nothing was saved");
}

[[noreturn]] void run_apply(const CliOptions& options, CliConsole& console) {
  const Argument old_arg{&options.paths[0], "OLD"};
  const Argument new_arg{&options.paths[1], "NEW"};
  const Argument patch_arg{&options.paths[2], "PATCH"};
  const std::string& new_path = options.paths[1];
  const std::string& patch_path = options.paths[2];
  // Rebuilding the old file in place is fine: the old file is read whole
  // before the new one replaces it. Replacing the patch is not.
  check_output(options, new_arg, {patch_arg}, {old_arg, new_arg}, patch_arg);
  PatchInput patch = open_patch(options, patch_arg, {old_arg, new_arg});
  const RecordedChecksums& recorded = patch.trailer.checksums;
  if (options.require_checksum && (!recorded.old_crc || !recorded.new_crc)) {
    fail(patch.source->name(), "records no checksums, which --require-checksum asks for; nothing was saved");
  }
  Input old_file = open_input(*old_arg.path);
  if (console.verbose()) {
    console.write("patch: " + cli_shown(patch.source->name()) + (patch.gzip ? " (gzip)" : "") +
                  "\nrecorded names: " + cli_shown(patch.trailer.old_name) + " -> " +
                  cli_shown(patch.trailer.new_name) + "\nold file: " + cli_shown(old_file.source->name()) +
                  "\nnew file: " + cli_shown(is_stream(new_path) ? kStdoutName : new_path) + "\n");
  }
  StdoutSink to_stdout;
  std::unique_ptr<OutputFile> file_output;
  if (!is_stream(new_path)) file_output = create_output(new_path);
  ByteSink& output = file_output != nullptr ? static_cast<ByteSink&>(*file_output) : to_stdout;
  ApplyResult result;
  try {
    result = patch_apply(*old_file.source, *patch.source, patch.trailer, output);
  } catch (const Error& error) {
    if (error.code() == ErrorCode::wrong_old_file) fail_wrong_old(old_file, patch.trailer);
    throw;
  }
  old_file.source.reset();
  output.commit();
  patch.source.reset();
  if (!recorded.old_crc && !recorded.new_crc && !console.quiet()) {
    console.write(cli_message(patch_path == kStandardStream ? kStdinName : patch_path,
                              patch.trailer.old_size != 0
                                  ? "records no checksums: the result was checked only against the old file's size"
                                  : "records no checksums and no old size: the result was not checked"));
  }
  if (console.summaries()) {
    console.write("Rebuilt " + cli_shown(is_stream(new_path) ? kStdoutName : new_path) + ": " +
                  std::to_string(result.new_size) + " bytes" +
                  (recorded.new_crc ? ", checked against the recorded CRC-32" : "") + ".\n");
  }
  finish_process();
}

// --- info -----------------------------------------------------------------

[[noreturn]] void run_info(const CliOptions& options) {
  const Argument patch_arg{&options.paths[0], "PATCH"};
  PatchInput patch = open_patch(options, patch_arg, {});
  PatchStats stats = patch_stats(*patch.source, patch.trailer.records_end);
  PatchInfo info;
  info.patch_path = is_stream(options.paths[0]) ? kStdinName : options.paths[0];
  info.old_name = patch.trailer.old_name;
  info.new_name = patch.trailer.new_name;
  info.old_size = patch.trailer.old_size;
  info.old_crc = patch.trailer.checksums.old_crc;
  info.new_length = patch.trailer.checksums.new_length;
  info.new_crc = patch.trailer.checksums.new_crc;
  info.copy_records = stats.copy_records;
  info.copy_bytes = stats.copy_bytes;
  info.literal_records = stats.literal_records;
  info.literal_bytes = stats.literal_bytes;
  info.patch_size = patch.stored_size;
  info.plain_size = patch.source->size();
  info.gzip = patch.gzip;
  const std::string text = options.json ? patch_info_json(info) : patch_info_text(info);
  int error = 0;
  if (!platform::stdout_write(text.data(), text.size(), error)) fail(kStdoutName, "can't write", error);
  finish_process();
}

}  // namespace

void cli_run(const CliOptions& options, CliConsole& console) {
  try {
    switch (options.command) {
      case CliCommand::create: run_create(options, console);
      case CliCommand::apply: run_apply(options, console);
      case CliCommand::info: run_info(options);
      case CliCommand::help:
      case CliCommand::version: break;
    }
  } catch (const Error& error) {
    fail(cli_error_message(error));
  }
  fail("", "nothing to do");
}

}  // namespace quorvanta
