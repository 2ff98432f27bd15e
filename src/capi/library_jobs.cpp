#include "capi/library_jobs.h"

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
#include "common/error.h"
#include "common/file_source.h"
#include "common/limits.h"
#include "common/output_file.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/record_io.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {
namespace {

// The words of the command-line tool for the same failures.
constexpr const char* kCantOpen = "Can't open \"%s\".\n";
constexpr const char* kCantCreate = "Can't create \"%s\" (is its folder there and writable?).\n";
constexpr const char* kIsFolder = "\"%s\" is a folder.\n";
constexpr const char* kAlsoAnInput = "\"%s\" is also an input; it would be lost. Choose another output.\n";
constexpr const char* kCantReadBack = "Can't read \"%s\" back to check it. Nothing was saved.\n";
constexpr const char* kNotRebuilt =
    "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
    "please report it with the two files.\n";

std::unique_ptr<FileSource> open_input(const std::string& path) {
  std::unique_ptr<FileSource> file = FileSource::open(path);
  if (file == nullptr) throw_error(ErrorCode::cant_open, kCantOpen, path);
  return file;
}

// An output path that is a folder, or that names one of the job's inputs
// (which replacing would lose), is refused before anything is opened. An
// existing file is replaced: the caller chose the path.
void check_output_path(const std::string& output, std::initializer_list<const std::string*> inputs) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(output, ignored))) return;
  if (fs::is_directory(fs::status(output, ignored))) throw_error(ErrorCode::invalid_argument, kIsFolder, output);
  for (const std::string* input : inputs) {
    if (fs::equivalent(output, *input, ignored)) throw_error(ErrorCode::invalid_argument, kAlsoAnInput, output);
  }
}

std::unique_ptr<OutputFile> create_output(const std::string& path) {
  std::unique_ptr<OutputFile> file = OutputFile::create(path);
  if (file == nullptr) throw_error(ErrorCode::cant_write, kCantCreate, path);
  return file;
}

void refuse_unsupported(const qv_options& options) {
  if (options.gzip != 0) {
    throw_error(ErrorCode::invalid_argument, "This build of libquorvanta can't write gzip patches.\n");
  }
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

// Applies the patch just written, read back from its pending output, and
// compares every byte it would write with the new file. A patch that does
// not rebuild the new file, or whose checksum fields do not read back as
// recorded, is never saved.
void verify_patch(OutputFile& patch_output, ByteSource& old_file, ByteSource& new_file,
                  const std::optional<RecordedChecksums>& recorded) {
  std::unique_ptr<FileSource> patch = patch_output.read_back();
  if (patch == nullptr) throw_error(ErrorCode::cant_read, kCantReadBack, patch_output.name());
  Trailer trailer = accepted_trailer(*patch);
  const RecordedChecksums& read = trailer.checksums;
  const bool fields_as_recorded = recorded ? read == *recorded : !read.any();
  if (!fields_as_recorded) throw_error(ErrorCode::internal, kNotRebuilt, new_file.name());
  // The comparison checks the result whole.
  trailer.checksums.new_length.reset();
  trailer.checksums.new_crc.reset();
  CompareSink compare(new_file);
  patch_apply(old_file, *patch, trailer, compare);
  if (!compare.matches()) throw_error(ErrorCode::internal, kNotRebuilt, new_file.name());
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
    if (data_ == nullptr) throw_error(ErrorCode::out_of_memory, "Out of memory.\n");
  }
  ~BlockSink() override { std::free(data_); }
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;

  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    if (length > capacity_ - size_) {
      throw_error(ErrorCode::internal, "The rebuilt file outgrew the size its patch was measured to rebuild.\n");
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
  refuse_unsupported(options);
  check_output_path(patch_path, {&old_path, &new_path});
  std::unique_ptr<FileSource> old_file = open_input(old_path);
  std::unique_ptr<FileSource> new_file = open_input(new_path);
  std::unique_ptr<OutputFile> patch = create_output(patch_path);
  Progress progress(options, 100);
  std::optional<RecordedChecksums> sums;
  std::string fields;
  if (options.checksum != 0) {
    // Files too large for a patch are refused before they are read whole.
    size_below_limit(old_file->size(), old_file->name());
    size_below_limit(new_file->size(), new_file->name());
    sums.emplace();
    sums->old_crc = crc32_source(*old_file);
    sums->new_length = static_cast<std::uint32_t>(new_file->size());
    sums->new_crc = crc32_source(*new_file);
    fields = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }
  ProgressBuildEvents events(progress);
  BuildOptions build;
  build.trailer_fields = fields;
  patch_build(*old_file, *new_file, old_path, new_path, *patch, events, build);
  if (options.verify != 0) verify_patch(*patch, *old_file, *new_file, sums);
  // Closed before the commit: on Windows an open file can't be replaced.
  old_file.reset();
  new_file.reset();
  patch->commit();
  progress.finish(100);
}

void library_apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                        const qv_options& options) {
  // Rebuilding the old file in place is fine: the old file is read whole
  // before the new one replaces it. Replacing the patch is not.
  check_output_path(new_path, {&patch_path});
  std::unique_ptr<FileSource> patch = open_input(patch_path);
  Trailer trailer = accepted_trailer(*patch);
  std::unique_ptr<FileSource> old_file = open_input(old_path);
  std::unique_ptr<OutputFile> output = create_output(new_path);
  Progress progress(options, apply_total(options, *patch, trailer, old_file->size()));
  ProgressSink counted(*output, progress);
  patch_apply(*old_file, *patch, trailer, counted);
  old_file.reset();
  output->commit();
  progress.finish(counted.appended());
}

LibraryBlock library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch_data,
                                  std::size_t patch_size, const qv_options& options) {
  MemorySource old_file(old_data, old_size, "(old file)");
  MemorySource patch(patch_data, patch_size, "(patch)");
  Trailer trailer = accepted_trailer(patch);
  std::optional<std::uint64_t> size = rebuilt_size(patch, trailer, old_size);
  if (!size) {
    // Something is wrong with the records, or they rebuild 2 GiB or more:
    // the applier, writing nowhere, says what in its own words. Should it
    // find nothing wrong, what it counted is the size.
    CountingSink nowhere(patch.name());
    patch_apply(old_file, patch, trailer, nowhere);
    size = nowhere.appended();
  }
  BlockSink block("(new file)", static_cast<std::size_t>(*size));
  Progress progress(options, *size);
  ProgressSink counted(block, progress);
  patch_apply(old_file, patch, trailer, counted);
  progress.finish(counted.appended());
  return block.release();
}

}  // namespace quorvanta
