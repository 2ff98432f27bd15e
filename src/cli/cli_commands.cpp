#include "cli/cli_commands.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "builder/patch_emitter.h"
#include "builder/window_cache.h"
#include "cli/patch_stats.h"
#include "common/console.h"
#include "common/crc32.h"
#include "common/patch_job.h"
#include "driver/file_prompt.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCantOpen = "Can't open \"%s\".\n";
constexpr const char* kCantCreate = "Can't create \"%s\" (is its folder there and writable?).\n";
constexpr const char* kExists = "\"%s\" already exists; use -f to replace it.\n";
constexpr const char* kIsFolder = "\"%s\" is a folder.\n";

// Messages take one %s; texts made of several values are built first.
std::string printf_string(const char* format, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

File open_input_or_fail(const std::string& path) {
  File file = File::open_input(path);
  if (!file.is_open()) fatal(kCantOpen, path.c_str());
  return file;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return fs::equivalent(a, b, ignored);
}

// Refuses an output path that is a folder, that already exists (without
// -f; a symbolic link counts, even a dangling one) or that names one of the
// command's inputs, which replacing would lose.
void check_output_path(const std::string& output, bool force, const std::vector<const std::string*>& inputs) {
  std::error_code ignored;
  fs::file_status status = fs::symlink_status(output, ignored);
  if (!fs::exists(status)) return;
  if (fs::is_directory(fs::status(output, ignored))) fatal(kIsFolder, output.c_str());
  for (const std::string* input : inputs) {
    if (same_file(output, *input)) {
      fatal(printf_string("\"%s\" is also an input; it would be lost. Choose another output.\n", output.c_str())
                .c_str());
    }
  }
  if (!force) fatal(kExists, output.c_str());
}

File create_output_or_fail(const std::string& path) {
  File file = File::create_output(path);
  if (!file.is_open()) fatal(kCantCreate, path.c_str());
  return file;
}

// The optional trailer fields of --checksum: the old file's CRC-32, and
// the new file's length and CRC-32, each closed by its own "|".
RecordedChecksums file_checksums(PatchJob& job) {
  // Files too large for a patch are refused before they are read whole.
  for (File* input : {&job.old_file, &job.new_file}) {
    std::optional<std::uint64_t> size = input->measure_size();
    if (!size) fatal("Can't read \"%s\".\n", input->path().c_str());
    size_within_limit(*input, *size);
  }
  std::optional<FileChecksum> old_sum = crc32_file(job.old_file);
  if (!old_sum || !job.old_file.seek(0)) fatal("Can't read \"%s\".\n", job.old_path.c_str());
  std::optional<FileChecksum> new_sum = crc32_file(job.new_file);
  if (!new_sum || !job.new_file.seek(0)) fatal("Can't read \"%s\".\n", job.new_path.c_str());
  RecordedChecksums sums;
  sums.old_crc = old_sum->crc;
  sums.new_length = size_within_limit(job.new_file, new_sum->size);
  sums.new_crc = new_sum->crc;
  return sums;
}

constexpr const char* kNotRebuilt =
    "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
    "please report it with the two files.\n";

// Re-applies the patch just written, from its pending output, with the
// applier's own replay, and compares every byte it would write with the new
// file (nothing is written). A patch that does not rebuild the new file, or
// whose checksum fields do not read back as recorded, is never saved.
void verify_patch(PatchJob& job, const RecordedChecksums* recorded, CliConsole& console) {
  console.set_hushed(true);
  PatchJob check;
  check.patch_path = job.patch_path;
  check.patch_file = job.patch_file.read_back();
  if (!check.patch_file.is_open()) fatal("Can't read \"%s\" back to check it. Nothing was saved.\n", job.patch_path.c_str());
  check.old_path = job.old_path;
  check.old_file = open_input_or_fail(job.old_path);
  check.new_path = job.new_path;
  check.new_file = File::compare_with(job.new_file);
  read_trailer(check);
  const RecordedChecksums& read = check.checksums;
  const bool fields_as_recorded =
      recorded == nullptr ? !read.old_crc && !read.new_length && !read.new_crc
                          : read.old_crc == recorded->old_crc && read.new_length == recorded->new_length &&
                                read.new_crc == recorded->new_crc;
  if (!fields_as_recorded) fatal(kNotRebuilt, job.new_path.c_str());
  // The comparison with the new file checks the result whole; what the
  // result's fields record was just compared with what was measured.
  check.checksums.new_length.reset();
  check.checksums.new_crc.reset();
  replay_records(check);
  if (!check.new_file.matches_reference()) fatal(kNotRebuilt, job.new_path.c_str());
  console.set_hushed(false);
}

[[noreturn]] void run_create(const CliOptions& options, CliConsole& console) {
  PatchJob job;
  job.old_path = options.paths[0];
  job.new_path = options.paths[1];
  job.patch_path = options.paths[2];
  check_output_path(job.patch_path, options.force, {&job.old_path, &job.new_path});
  job.old_file = open_input_or_fail(job.old_path);
  job.new_file = open_input_or_fail(job.new_path);
  job.patch_file = create_output_or_fail(job.patch_path);
  job.old_name = job.old_path;
  job.new_name = job.new_path;
  std::optional<RecordedChecksums> sums;
  std::string extra;
  if (options.checksum) {
    sums = file_checksums(job);
    extra = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }
  BuildTimes times;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  write_patch(job, extra, SearchOptions{options.threads, options.stats ? &times : nullptr});
  const Clock::time_point verify_start = Clock::now();
  if (options.verify) verify_patch(job, sums ? &*sums : nullptr, console);
  const double verifying = seconds_since(verify_start);
  const Clock::time_point commit_start = Clock::now();
  std::optional<std::uint64_t> new_size = job.new_file.measure_size();
  job.old_file.close();
  job.new_file.close();
  File back = job.patch_file.read_back();
  std::optional<std::uint64_t> patch_size = back.measure_size();
  back.close();
  job.patch_file.commit();
  if (options.stats) {
    // Asked for by name, so shown even with -q.
    const std::string line = printf_string(
        "phase times (s): index %.3f, load %.3f, walk %.3f, emission %.3f, verification %.3f, commit %.3f\n",
        times.index, times.load, times.walk, times.emission, verifying, seconds_since(commit_start));
    std::fputs(line.c_str(), stderr);
  }
  if (patch_size && new_size) {
    double share = *new_size == 0 ? 0.0 : 100.0 * static_cast<double>(*patch_size) / static_cast<double>(*new_size);
    report("%s", printf_string("Created \"%s\": %" PRIu64 " bytes, %.2f%% of the new file%s.\n", job.patch_path.c_str(),
                               *patch_size, share, options.verify ? ", verified" : "")
                     .c_str());
  }
  finish_process();
}

[[noreturn]] void run_apply(const CliOptions& options) {
  PatchJob job;
  job.old_path = options.paths[0];
  job.new_path = options.paths[1];
  job.patch_path = options.paths[2];
  // Rebuilding the old file in place is fine: the old file is read whole
  // before the new one replaces it. Replacing the patch is not.
  check_output_path(job.new_path, options.force, {&job.patch_path});
  job.patch_file = open_input_or_fail(job.patch_path);
  read_trailer(job);
  job.old_file = open_input_or_fail(job.old_path);
  job.new_file = create_output_or_fail(job.new_path);
  apply_patch(job);
  report("Rebuilt \"%s\".\n", job.new_path.c_str());
  finish_process();
}

[[noreturn]] void run_info(const CliOptions& options, CliConsole& console) {
  PatchJob job;
  job.patch_path = options.paths[0];
  job.patch_file = open_input_or_fail(job.patch_path);
  console.set_hushed(true);
  read_trailer(job);
  console.set_hushed(false);
  PatchStats stats = patch_stats(job);
  std::string text;
  text += "patch file:      " + printable(job.patch_path) + "\n";
  text += "old file name:   " + printable(job.old_name) + "\n";
  text += "new file name:   " + printable(job.new_name) + "\n";
  text += "old file size:   " + (job.old_size == 0 ? std::string("not recorded") : std::to_string(job.old_size)) + "\n";
  const RecordedChecksums& sums = job.checksums;
  if (sums.old_crc || sums.new_length || sums.new_crc) {
    text += "checksums:       ";
    text += sums.old_crc ? printf_string("old CRC-32 %08" PRIx32, *sums.old_crc) : std::string("old CRC-32 not recorded");
    text += sums.new_length ? printf_string(", new length %" PRIu32, *sums.new_length) : std::string();
    text += sums.new_crc ? printf_string(", new CRC-32 %08" PRIx32, *sums.new_crc) : std::string();
    text += "\n";
  } else {
    text += "checksums:       none\n";
  }
  text += printf_string("copy records:    %" PRIu64 " (%" PRIu64 " bytes from the old file)\n", stats.copy_records,
                        stats.copy_bytes);
  text += printf_string("literal records: %" PRIu64 " (%" PRIu64 " bytes carried in the patch)\n",
                        stats.literal_records, stats.literal_bytes);
  std::uint64_t rebuilt = stats.copy_bytes + stats.literal_bytes;
  text += printf_string("rebuilds:        %" PRIu64 " bytes\n", rebuilt);
  if (rebuilt > 0) {
    text += printf_string("patch size:      %" PRIu64 " bytes, %.2f%% of what it rebuilds\n", stats.patch_size,
                          100.0 * static_cast<double>(stats.patch_size) / static_cast<double>(rebuilt));
  } else {
    text += printf_string("patch size:      %" PRIu64 " bytes\n", stats.patch_size);
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fatal("Can't write to standard output.\n");
  }
  finish_process();
}

}  // namespace

void cli_run(const CliOptions& options, CliConsole& console) {
  switch (options.command) {
    case CliCommand::create: run_create(options, console);
    case CliCommand::apply: run_apply(options);
    case CliCommand::info: run_info(options, console);
    case CliCommand::help:
    case CliCommand::version: break;
  }
  fatal("Nothing to do.\n");
}

}  // namespace quorvanta
