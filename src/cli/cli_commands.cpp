#include "cli/cli_commands.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "builder/patch_emitter.h"
#include "cli/patch_stats.h"
#include "common/compare_sink.h"
#include "common/console.h"
#include "common/crc32.h"
#include "common/display_name.h"
#include "common/held_source.h"
#include "common/error.h"
#include "common/file_source.h"
#include "common/limits.h"
#include "common/output_file.h"
#include "common/text_format.h"
#include "driver/console_build_events.h"
#include "driver/file_prompt.h"
#include "driver/trailer_lines.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCantOpen = "Can't open \"%s\".\n";
constexpr const char* kCantCreate = "Can't create \"%s\" (is its folder there and writable?).\n";
constexpr const char* kExists = "\"%s\" already exists; use -f to replace it.\n";
constexpr const char* kIsFolder = "\"%s\" is a folder.\n";
constexpr const char* kNotRegularInput =
    "\"%s\" is not a regular file (it is a device, a pipe or a socket); only regular files can be read.\n";
constexpr const char* kNotRegularOutput =
    "\"%s\" is not a regular file (it is a device, a pipe or a socket); it can't be replaced.\n";
constexpr const char* kLinkLoop = "\"%s\" is a symbolic link that loops or goes through too many links.\n";
constexpr const char* kAlsoInput = "\"%s\" is also an input; it would be lost. Choose another output.\n";

std::unique_ptr<FileSource> open_input_or_fail(const std::string& path) {
  std::unique_ptr<FileSource> file = FileSource::open(path);
  if (file != nullptr) return file;
  switch (platform::path_kind(path)) {
    case platform::PathKind::folder: fatal(kIsFolder, path.c_str());
    case platform::PathKind::special: fatal(kNotRegularInput, path.c_str());
    case platform::PathKind::link_loop: fatal(kLinkLoop, path.c_str());
    default: fatal(kCantOpen, path.c_str());
  }
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return fs::equivalent(a, b, ignored);
}

// Refuses an output path that is a folder, a device, FIFO or socket, a
// symbolic link that loops (even with -f: none can be replaced by the
// result), that already exists (without -f; a symbolic link counts, even a
// dangling one) or that names one of the command's inputs, which replacing
// would lose.
void check_output_path(const std::string& output, bool force, const std::vector<const std::string*>& inputs) {
  std::error_code ignored;
  fs::file_status status = fs::symlink_status(output, ignored);
  if (!fs::exists(status)) return;
  switch (platform::path_kind(output)) {
    case platform::PathKind::folder: fatal(kIsFolder, output.c_str());
    case platform::PathKind::special: fatal(kNotRegularOutput, output.c_str());
    case platform::PathKind::link_loop: fatal(kLinkLoop, output.c_str());
    default: break;
  }
  for (const std::string* input : inputs) {
    if (same_file(output, *input)) {
      fatal(kAlsoInput, output.c_str());
    }
  }
  if (!force) fatal(kExists, output.c_str());
}

std::unique_ptr<OutputFile> create_output_or_fail(const std::string& path) {
  std::unique_ptr<OutputFile> file = OutputFile::create(path);
  if (file == nullptr) fatal(kCantCreate, path.c_str());
  return file;
}

// The CRC-32 of a whole input, for the checksum fields.
std::uint32_t input_crc(ByteSource& input) {
  try {
    return crc32_source(input);
  } catch (const Error&) {
    fatal("Can't read \"%s\".\n", input.name().c_str());
  }
}

// The optional trailer fields of --checksum: the old file's CRC-32, and
// the new file's length and CRC-32, each closed by its own "|".
RecordedChecksums file_checksums(ByteSource& old_file, ByteSource& new_file) {
  // Files too large for a patch are refused before they are read whole.
  size_below_limit(old_file.size(), old_file.name());
  size_below_limit(new_file.size(), new_file.name());
  RecordedChecksums sums;
  sums.old_crc = input_crc(old_file);
  sums.new_length = static_cast<std::uint32_t>(new_file.size());
  sums.new_crc = input_crc(new_file);
  return sums;
}

constexpr const char* kNotRebuilt =
    "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
    "please report it with the two files.\n";

// Re-applies the patch just written, read back from its pending output,
// with the applier's own replay, and compares every byte it would write
// with the new file (nothing is written). A patch that does not rebuild the
// new file, or whose checksum fields do not read back as recorded, is never
// saved.
void verify_patch(OutputFile& patch_output, ByteSource& old_file, ByteSource& new_file,
                  const RecordedChecksums* recorded, CliConsole& console) {
  console.set_hushed(true);
  std::unique_ptr<FileSource> patch = patch_output.read_back();
  if (patch == nullptr) {
    fatal("Can't read \"%s\" back to check it. Nothing was saved.\n", patch_output.name().c_str());
  }
  Trailer trailer = show_trailer(*patch);
  const RecordedChecksums& read = trailer.checksums;
  const bool fields_as_recorded = recorded == nullptr ? !read.any() : read == *recorded;
  if (!fields_as_recorded) fatal(kNotRebuilt, new_file.name().c_str());
  // The comparison with the new file checks the result whole; what the
  // result's fields record was just compared with what was measured.
  trailer.checksums.new_length.reset();
  trailer.checksums.new_crc.reset();
  CompareSink compare(new_file);
  patch_apply(old_file, *patch, trailer, compare);
  if (!compare.matches()) fatal(kNotRebuilt, new_file.name().c_str());
  console.set_hushed(false);
}

[[noreturn]] void run_create(const CliOptions& options, CliConsole& console) {
  const std::string& old_path = options.paths[0];
  const std::string& new_path = options.paths[1];
  const std::string& patch_path = options.paths[2];
  check_output_path(patch_path, options.force, {&old_path, &new_path});
  std::unique_ptr<FileSource> old_file = open_input_or_fail(old_path);
  std::unique_ptr<FileSource> new_file = open_input_or_fail(new_path);
  std::unique_ptr<OutputFile> patch = create_output_or_fail(patch_path);
  // Create reads the old file at random, the new file twice (the walk, the
  // literal records), and the checksums and the check read both again: each
  // is held in memory once when it fits, and all of them work on the same
  // bytes. Files too large for a patch are refused before they are read.
  size_below_limit(old_file->size(), old_file->name());
  size_below_limit(new_file->size(), new_file->name());
  std::unique_ptr<HeldSource> old_held = HeldSource::hold(*old_file, kWholeFileSlack);
  ByteSource& old_input = old_held != nullptr ? static_cast<ByteSource&>(*old_held) : *old_file;
  std::unique_ptr<HeldSource> new_held = HeldSource::hold(*new_file);
  ByteSource& new_input = new_held != nullptr ? static_cast<ByteSource&>(*new_held) : *new_file;
  std::optional<RecordedChecksums> sums;
  std::string extra;
  if (options.checksum) {
    sums = file_checksums(old_input, new_input);
    extra = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }
  ConsoleBuildEvents events;
  BuildOptions build;
  build.trailer_fields = extra;
  build.threads = options.threads;
  BuildTimes times;
  if (options.stats) build.times = &times;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const Clock::time_point build_start = Clock::now();
  patch_build(old_input, new_input, old_path, new_path, *patch, events, build);
  // Holding the old file counts to the index, the phase that first needs it.
  times.index += seconds_since(build_start) - (times.index + times.load + times.walk + times.emission);
  const Clock::time_point verify_start = Clock::now();
  if (options.verify) verify_patch(*patch, old_input, new_input, sums ? &*sums : nullptr, console);
  const double verifying = seconds_since(verify_start);
  const Clock::time_point commit_start = Clock::now();
  const std::uint64_t new_size = new_file->size();
  // Closed before the commit: on Windows an open file can't be replaced.
  old_held.reset();
  new_held.reset();
  old_file.reset();
  new_file.reset();
  const std::uint64_t patch_size = patch->appended();
  patch->commit();
  if (options.stats) {
    // Asked for by name, so shown even with -q.
    const std::string line = format_text(
        "phase times (s): index %.3f, load %.3f, walk %.3f, emission %.3f, verification %.3f, commit %.3f\n",
        times.index, times.load, times.walk, times.emission, verifying, seconds_since(commit_start));
    std::fputs(line.c_str(), stderr);
  }
  double share = new_size == 0 ? 0.0 : 100.0 * static_cast<double>(patch_size) / static_cast<double>(new_size);
  report_text(format_text("Created \"%s\": %" PRIu64 " bytes, %.2f%% of the new file%s.\n",
                          display_name(patch_path).c_str(), patch_size, share, options.verify ? ", verified" : ""));
  finish_process();
}

[[noreturn]] void run_apply(const CliOptions& options) {
  const std::string& old_path = options.paths[0];
  const std::string& new_path = options.paths[1];
  const std::string& patch_path = options.paths[2];
  // Rebuilding the old file in place is fine: the old file is read whole
  // before the new one replaces it. Replacing the patch is not.
  check_output_path(new_path, options.force, {&patch_path});
  std::unique_ptr<FileSource> patch = open_input_or_fail(patch_path);
  Trailer trailer = show_trailer(*patch);
  std::unique_ptr<FileSource> old_file = open_input_or_fail(old_path);
  std::unique_ptr<OutputFile> output = create_output_or_fail(new_path);
  patch_apply(*old_file, *patch, trailer, *output);
  old_file.reset();
  output->commit();
  patch.reset();
  report("Rebuilt \"%s\".\n", new_path.c_str());
  finish_process();
}

[[noreturn]] void run_info(const CliOptions& options, CliConsole& console) {
  const std::string& patch_path = options.paths[0];
  std::unique_ptr<FileSource> patch = open_input_or_fail(patch_path);
  console.set_hushed(true);
  Trailer trailer = show_trailer(*patch);
  console.set_hushed(false);
  PatchStats stats = patch_stats(*patch, trailer.records_end);
  std::string text;
  text += "patch file:      " + display_name(patch_path) + "\n";
  text += "old file name:   " + display_name(trailer.old_name) + "\n";
  text += "new file name:   " + display_name(trailer.new_name) + "\n";
  text += "old file size:   " +
          (trailer.old_size == 0 ? std::string("not recorded") : std::to_string(trailer.old_size)) + "\n";
  const RecordedChecksums& sums = trailer.checksums;
  if (sums.old_crc || sums.new_length || sums.new_crc) {
    text += "checksums:       ";
    text += sums.old_crc ? format_text("old CRC-32 %08" PRIx32, *sums.old_crc) : std::string("old CRC-32 not recorded");
    text += sums.new_length ? format_text(", new length %" PRIu32, *sums.new_length) : std::string();
    text += sums.new_crc ? format_text(", new CRC-32 %08" PRIx32, *sums.new_crc) : std::string();
    text += "\n";
  } else {
    text += "checksums:       none\n";
  }
  text += format_text("copy records:    %" PRIu64 " (%" PRIu64 " bytes from the old file)\n", stats.copy_records,
                        stats.copy_bytes);
  text += format_text("literal records: %" PRIu64 " (%" PRIu64 " bytes carried in the patch)\n",
                        stats.literal_records, stats.literal_bytes);
  std::uint64_t rebuilt = stats.copy_bytes + stats.literal_bytes;
  text += format_text("rebuilds:        %" PRIu64 " bytes\n", rebuilt);
  if (rebuilt > 0) {
    text += format_text("patch size:      %" PRIu64 " bytes, %.2f%% of what it rebuilds\n", stats.patch_size,
                          100.0 * static_cast<double>(stats.patch_size) / static_cast<double>(rebuilt));
  } else {
    text += format_text("patch size:      %" PRIu64 " bytes\n", stats.patch_size);
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fatal("Can't write to standard output.\n");
  }
  finish_process();
}

}  // namespace

void cli_run(const CliOptions& options, CliConsole& console) {
  try {
    switch (options.command) {
      case CliCommand::create: run_create(options, console);
      case CliCommand::apply: run_apply(options);
      case CliCommand::info: run_info(options, console);
      case CliCommand::help:
      case CliCommand::version: break;
    }
  } catch (const Error& error) {
    fatal_text(error.what());
  }
  fatal("Nothing to do.\n");
}

}  // namespace quorvanta
