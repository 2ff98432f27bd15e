#include "capi/library_jobs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "builder/build_events.h"
#include "builder/patch_emitter.h"
#include "capi/progress.h"
#include "common/compare_sink.h"
#include "common/crc32.h"
#include "common/error_line.h"
#include "common/file_source.h"
#include "common/gzip_stream.h"
#include "common/held_source.h"
#include "common/limits.h"
#include "common/output_file.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/record_io.h"
#include "patchfile/trailer_reader.h"
#include "platform/file_system_path.h"
#include "platform/platform.h"

namespace quorvanta {

void library_fail(ErrorCode code, std::string_view subject, std::string_view what, int system_error) {
  throw LibraryFailure{code, error_line(subject, what, system_error)};
}

namespace {

namespace fs = std::filesystem;

// An input and what it was like when it was opened, to tell later whether
// it changed underneath the job.
struct Input {
  std::string path;
  std::unique_ptr<FileSource> source;
  std::optional<fs::file_time_type> modified;
};

// The refusals and their words are those of `quorvanta` for the same file.
Input open_input(const std::string& path) {
  Input input;
  input.path = path;
  errno = 0;
  input.source = FileSource::open(path);
  if (input.source == nullptr) {
    const int reason = errno;
    switch (platform::path_kind(path)) {
      case platform::PathKind::folder: library_fail(ErrorCode::cant_open, path, "is a folder, not a file");
      case platform::PathKind::special:
        library_fail(ErrorCode::cant_open, path,
                     "not a regular file (a device, a pipe or a socket); only regular files can be read");
      case platform::PathKind::link_loop:
        library_fail(ErrorCode::cant_open, path, "a symbolic link that loops or goes through too many links");
      default: library_fail(ErrorCode::cant_open, path, "can't open", reason);
    }
  }
  std::error_code ignored;
  fs::file_time_type modified = fs::last_write_time(platform::file_system_path(path), ignored);
  if (!ignored) input.modified = modified;
  return input;
}

// An output path that can't be replaced by a file, or that names one of the
// job's inputs (which replacing would lose), is refused before anything is
// opened. An existing file is replaced: the caller chose the path.
void check_output_path(const std::string& output, std::initializer_list<const std::string*> inputs) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(platform::file_system_path(output), ignored))) return;
  switch (platform::path_kind(output)) {
    case platform::PathKind::folder:
      library_fail(ErrorCode::invalid_argument, output, "is a folder; give the name of a file to write");
    case platform::PathKind::special:
      library_fail(ErrorCode::invalid_argument, output,
                   "not a regular file (a device, a pipe or a socket); it can't be replaced");
    case platform::PathKind::link_loop:
      library_fail(ErrorCode::invalid_argument, output, "a symbolic link that loops or goes through too many links");
    default: break;
  }
  for (const std::string* input : inputs) {
    if (fs::equivalent(platform::file_system_path(output), platform::file_system_path(*input), ignored)) {
      library_fail(ErrorCode::invalid_argument, output, "is also an input; it would be lost; choose another output");
    }
  }
}

std::unique_ptr<OutputFile> create_output(const std::string& path) {
  errno = 0;
  std::unique_ptr<OutputFile> file = OutputFile::create(path);
  if (file == nullptr) {
    const int reason = errno;
    library_fail(ErrorCode::cant_write, path, "can't create a file beside it (is its folder there and writable?)",
                 reason);
  }
  return file;
}

// The create engine's walk as progress: its percentage of the new file,
// then the whole once the patch is saved.
class ProgressBuildEvents final : public BuildEvents {
 public:
  explicit ProgressBuildEvents(Progress& progress) : progress_(progress) {}
  void progress(std::int32_t percent) override {
    progress_.report(static_cast<std::uint64_t>(percent > 0 ? percent : 0));
  }

 private:
  Progress& progress_;
};

Trailer accepted_trailer(ByteSource& patch) {
  Trailer trailer;
  TrailerVerdict verdict = trailer_read(patch, trailer);
  if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch.name());
  return trailer;
}

// True when the input is no longer what it was when it was opened.
bool changed_since_opened(const Input& input) {
  if (!input.modified) return false;
  std::error_code error;
  const fs::file_time_type now = fs::last_write_time(platform::file_system_path(input.path), error);
  const std::uintmax_t size = fs::file_size(platform::file_system_path(input.path), error);
  return error || now != *input.modified || size != input.source->size();
}

// Applies the patch just made, with every check of the applier (the
// recorded length and CRC-32 included), and compares what it rebuilds
// with the new file. A patch saved is one whose records rebuild the new
// file and whose checksum fields describe exactly that, even when the new
// file was rewritten between the pass that took its CRC-32 and the build.
void verify_patch(ByteSource& patch, Input& old_file, Input& new_file,
                  const std::optional<RecordedChecksums>& recorded) {
  bool rebuilt = false;
  try {
    Trailer trailer = accepted_trailer(patch);
    if (recorded ? trailer.checksums == *recorded : !trailer.checksums.any()) {
      CompareSink compare(*new_file.source);
      patch_apply(*old_file.source, patch, trailer, compare);
      rebuilt = compare.matches();
    }
  } catch (const Error&) {
    rebuilt = false;
  }
  if (rebuilt) return;
  for (const Input* input : {&new_file, &old_file}) {
    if (changed_since_opened(*input)) {
      library_fail(ErrorCode::input_changed, input->path, "changed while the patch was being made; nothing was saved");
    }
  }
  library_fail(ErrorCode::internal, new_file.path,
               "the patch made for it does not rebuild it, so it was not saved; this is a fault of libquorvanta: "
               "please report it with the two files");
}

// A patch file as read: decompressed when it was stored compressed.
std::unique_ptr<ByteSource> readable_patch(std::unique_ptr<ByteSource> stored) {
  if (!gzip_detect(*stored)) return stored;
  return std::make_unique<HeldSource>(gzip_decompress(*stored));
}

// Why the old file is not the one the patch was made from, with the facts.
[[noreturn]] void fail_wrong_old(const std::string& subject, ByteSource& old_file, const Trailer& trailer) {
  const std::uint64_t size = old_file.size();
  std::string what = "not the file this patch was made from: ";
  if (trailer.old_size != 0 && size != static_cast<std::uint64_t>(trailer.old_size)) {
    what += "it has " + std::to_string(size) + " bytes, the patch expects " + std::to_string(trailer.old_size);
  } else if (trailer.checksums.old_crc) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08x", static_cast<unsigned>(*trailer.checksums.old_crc));
    std::string actual = "unreadable";
    try {
      char text[16];
      std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc32_source(old_file)));
      actual = text;
    } catch (const Error&) {
    }
    what += "its CRC-32 is " + actual + ", the patch expects " + expected;
  } else {
    what += "it differs";
  }
  library_fail(ErrorCode::wrong_old_file, subject, what + "; nothing was saved");
}

// patch_apply, with the refusal of a wrong old file told with the facts.
ApplyResult apply_checked(ByteSource& old_file, const std::string& old_name, ByteSource& patch, const Trailer& trailer,
                          ByteSink& out) {
  try {
    return patch_apply(old_file, patch, trailer, out);
  } catch (const Error& error) {
    if (error.code() == ErrorCode::wrong_old_file) fail_wrong_old(old_name, old_file, trailer);
    throw;
  }
}

// What the records of an accepted patch rebuild, in bytes, when the patch
// is sound as far as its records show (each one whole, each copy inside an
// old file of `old_size` bytes, the sum below 2 GiB); nullopt otherwise, so
// that the applier itself says what is wrong. Lets the buffer API take
// exactly the memory the result needs, and no more than a sound patch asks.
std::optional<std::uint64_t> rebuilt_size(ByteSource& patch, const Trailer& trailer, std::uint64_t old_size) {
  try {
    RecordReader reader(patch, trailer.records_end);
    PatchRecord record;
    std::uint64_t total = 0;
    while (reader.next(record)) {
      if (record.copy && std::uint64_t{record.offset} + record.length > old_size) return std::nullopt;
      total += record.length;
      if (total >= kMaxFileSize) return std::nullopt;
    }
    return total;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A sink that keeps nothing and only counts: the applier's checks run on it
// without a byte being held.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void append(const void*, std::size_t length) override { appended_ += length; }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

 private:
  std::string name_;
  std::uint64_t appended_ = 0;
};

// The new file of the buffer API: one block of exactly the size the patch
// rebuilds, from the allocator qv_free gives back to.
class BlockSink final : public ByteSink {
 public:
  BlockSink(std::string name, std::size_t capacity) : name_(std::move(name)), capacity_(capacity) {
    // malloc(0) may give nothing; the caller always gets a block.
    data_ = static_cast<unsigned char*>(std::malloc(capacity > 0 ? capacity : 1));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~BlockSink() override { std::free(data_); }
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;

  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    if (length > capacity_ - size_) {
      library_fail(ErrorCode::internal, name_, "outgrew the size its patch was measured to rebuild");
    }
    std::memcpy(data_ + size_, data, length);
    size_ += length;
  }
  std::uint64_t appended() const override { return size_; }
  void commit() override {}
  void discard() noexcept override { size_ = 0; }

  LibraryBlock release() {
    LibraryBlock block{data_, size_};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }

 private:
  std::string name_;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

// What an apply reports progress against: the new file's recorded length,
// or what the records rebuild (measured only when someone is told).
std::uint64_t apply_total(const qv_options& options, ByteSource& patch, const Trailer& trailer,
                          std::uint64_t old_size) {
  if (options.progress == nullptr) return 0;
  if (trailer.checksums.new_length) return *trailer.checksums.new_length;
  return rebuilt_size(patch, trailer, old_size).value_or(0);
}

}  // namespace

void library_create_file(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         const qv_options& options) {
  check_output_path(patch_path, {&old_path, &new_path});
  Input old_file = open_input(old_path);
  Input new_file = open_input(new_path);
  std::unique_ptr<OutputFile> output = create_output(patch_path);
  Progress progress(options, 100);
  std::optional<RecordedChecksums> sums;
  std::string fields;
  if (options.checksum != 0) {
    sums = checksums_of(*old_file.source, *new_file.source);
    fields = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }
  // The plain patch goes straight to its file; a compressed one is held
  // until it is checked.
  const bool direct = options.gzip == 0;
  MemorySink held(patch_path);
  ByteSink& plain = direct ? static_cast<ByteSink&>(*output) : held;
  ProgressBuildEvents events(progress);
  BuildOptions build;
  build.trailer_fields = fields;
  build.threads = static_cast<std::uint32_t>(options.threads);  // checked not negative
  try {
    patch_build(*old_file.source, *new_file.source, old_path, new_path, plain, events, build);
  } catch (const Error& error) {
    if (error.code() != ErrorCode::nothing_in_common) throw;
    library_fail(ErrorCode::nothing_in_common, "", "the files have nothing in common; no patch was written");
  }
  if (options.verify != 0) {
    if (direct) {
      errno = 0;
      std::unique_ptr<FileSource> back = output->read_back();
      if (back == nullptr) {
        library_fail(ErrorCode::cant_read, patch_path, "can't read it back to check it; nothing was saved", errno);
      }
      verify_patch(*back, old_file, new_file, sums);
    } else {
      MemorySource back(held.bytes().data(), held.bytes().size(), held.name());
      verify_patch(back, old_file, new_file, sums);
    }
  }
  // Closed before the commit: on Windows an open file can't be replaced.
  old_file.source.reset();
  new_file.source.reset();
  if (direct) {
    output->commit();
  } else {
    GzipSink gzip(*output);
    gzip.append(held.bytes().data(), held.bytes().size());
    gzip.commit();
  }
  progress.finish(100);
}

void library_apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                        const qv_options& options) {
  // Rebuilding the old file in place is fine: the old file is read whole
  // before the new one replaces it. Replacing the patch is not.
  check_output_path(new_path, {&patch_path});
  std::unique_ptr<ByteSource> patch = readable_patch(std::move(open_input(patch_path).source));
  Trailer trailer = accepted_trailer(*patch);
  Input old_file = open_input(old_path);
  std::unique_ptr<OutputFile> output = create_output(new_path);
  Progress progress(options, apply_total(options, *patch, trailer, old_file.source->size()));
  ProgressSink counted(*output, progress);
  apply_checked(*old_file.source, old_path, *patch, trailer, counted);
  old_file.source.reset();
  output->commit();
  progress.finish(counted.appended());
}

LibraryBlock library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch_data,
                                  std::size_t patch_size, const qv_options& options) {
  MemorySource old_file(old_data, old_size, "(old file)");
  std::unique_ptr<ByteSource> patch = readable_patch(std::make_unique<MemorySource>(patch_data, patch_size, "(patch)"));
  Trailer trailer = accepted_trailer(*patch);
  std::optional<std::uint64_t> size = rebuilt_size(*patch, trailer, old_size);
  if (!size) {
    // Something is wrong with the records, or they rebuild 2 GiB or more:
    // the applier, writing nowhere, says what in its own words. Should it
    // find nothing wrong, what it counted is the size.
    CountingSink nowhere("(new file)");
    apply_checked(old_file, old_file.name(), *patch, trailer, nowhere);
    size = nowhere.appended();
  }
  BlockSink block("(new file)", static_cast<std::size_t>(*size));
  Progress progress(options, *size);
  ProgressSink counted(block, progress);
  apply_checked(old_file, old_file.name(), *patch, trailer, counted);
  progress.finish(counted.appended());
  return block.release();
}

}  // namespace quorvanta
