/*
 * Refuses destinations a job must not write, then turns an OutputSpec into a pending JobOutput.
 * The checks only look at paths and streams; output_open picks the sink for the kind, the job
 * appends to it, and commit makes the result final. A path can change between check and open, so
 * output_open looks at it again when creating the file fails. Memory results gather in a malloc
 * block that release hands over, so release comes after the last append.
 */
#include "jobs/job_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "jobs/standard_streams.h"
#include "platform/file_system_path.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// A memory output: one block from the allocator the caller releases it
// with, of exactly the size the result was measured to have when it was
// (the buffer API: a patch from anyone asks for no more than it rebuilds),
// otherwise grown as the bytes come.
class BlockSink final : public ByteSink {
 public:
  explicit BlockSink(std::string name) : name_(std::move(name)) { allocate(0); }
  ~BlockSink() override { std::free(data_); }
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;

  // Call it before the first append: allocate starts an empty block, so bytes already held are
  // lost. From here on the capacity is a ceiling, and append throws instead of growing.
  void reserve(std::size_t capacity) {
    allocate(capacity);
    measured_ = true;
  }

  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    // Subtracting can't wrap, since size_ never exceeds capacity_; size_ + length could.
    if (length > capacity_ - size_) {
      if (measured_) throw_error(ErrorCode::internal, ErrorDetail::memory_output_outgrew, name_);
      grow(length);
    }
    std::memcpy(data_ + size_, data, length);
    size_ += length;
  }
  std::uint64_t appended() const override { return size_; }
  void commit() override {}
  void discard() noexcept override { size_ = 0; }

  MemoryBlock release() {
    // The exchange leaves data_ null, so the destructor frees nothing the caller now owns. size_
    // is copied before the next line clears it.
    MemoryBlock block{std::unique_ptr<void, MemoryBlock::Free>(std::exchange(data_, nullptr)), size_};
    size_ = capacity_ = 0;
    return block;
  }

 private:
  void allocate(std::size_t capacity) {
    // malloc(0) may give nothing; the caller always gets a block.
    void* block = std::malloc(capacity > 0 ? capacity : 1);
    // The old block is freed only after this test, so a failed allocation leaves the sink as it
    // was.
    if (block == nullptr) throw std::bad_alloc();
    std::free(data_);
    data_ = static_cast<unsigned char*>(block);
    capacity_ = capacity;
    size_ = 0;
  }

  void grow(std::size_t length) {
    // Keeps size_ + length within SIZE_MAX / 2. append calls this only when that sum exceeds
    // capacity_, so doubling capacity_ can't overflow either.
    if (length > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Doubling keeps the number of reallocations low; the sum covers an append larger than that.
    // From capacity 0, appending 10 bytes gives 10, 3 more give 20, and 30 more give 43, as 13 +
    // 30 exceeds 40.
    const std::size_t capacity = std::max(2 * capacity_, size_ + length);
    void* block = std::realloc(data_, capacity);
    if (block == nullptr) throw std::bad_alloc();
    // Assigned only after the null test: a failed realloc leaves the old block allocated, and
    // data_ must still point to it.
    data_ = static_cast<unsigned char*>(block);
    capacity_ = capacity;
  }

  std::string name_;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool measured_ = false;
};

// A path that can never be replaced by a file, by what it names.
void refuse_unreplaceable(const std::string& path) {
  switch (platform::path_kind(path)) {
    case platform::PathKind::folder: throw_error(ErrorCode::invalid_argument, ErrorDetail::output_is_folder, path);
    case platform::PathKind::special: throw_error(ErrorCode::invalid_argument, ErrorDetail::output_not_regular, path);
    case platform::PathKind::link_loop: throw_error(ErrorCode::invalid_argument, ErrorDetail::output_link_loop, path);
    // Other kinds return normally, so each caller goes on to its own checks or error.
    default: break;
  }
}

// A device or a FIFO to write into, as output_open says.
std::unique_ptr<ByteSink> open_device(const std::string& path, platform::StreamKind kind) {
  errno = 0;
  std::FILE* stream = platform::open_stream_write(path);
  if (stream == nullptr) {
    // Saved at once, because later calls may overwrite errno.
    const int reason = errno;
    // A non-blocking open of a FIFO for writing fails with ENXIO when nobody reads it. For a
    // device the number has another meaning, so it falls through to write_failed.
    if (reason == ENXIO && kind == platform::StreamKind::fifo) {
      throw_error(ErrorCode::invalid_argument, ErrorDetail::output_no_reader, path);
    }
    // Replaced by something else since it was looked at.
    if (reason == EINVAL) throw_error(ErrorCode::invalid_argument, ErrorDetail::output_not_regular, path);
    throw_error(ErrorCode::cant_write, ErrorDetail::write_failed, path, reason);
  }
  auto sink = std::make_unique<DeviceSink>(path, stream);
  // A file's bytes are no text to show.
  if (platform::stream_is_terminal(stream)) {
    throw_error(ErrorCode::invalid_argument, ErrorDetail::output_is_terminal, path);
  }
  return sink;
}

}  // namespace

bool output_is_same_file(const std::string& path, const InputSpec& input) {
  if (input.kind != InputKind::file) return false;
  std::error_code ignored;
  // With an error code passed, equivalent returns false on failure, so a path that doesn't exist
  // counts as a different file.
  return fs::equivalent(platform::file_system_path(path), platform::file_system_path(input.path), ignored);
}

OutputSpec OutputSpec::file(std::string path) {
  OutputSpec wanted;
  wanted.path = std::move(path);
  return wanted;
}

OutputSpec OutputSpec::standard_output() {
  OutputSpec wanted;
  wanted.kind = OutputKind::standard_output;
  return wanted;
}

OutputSpec OutputSpec::memory(std::string name) {
  OutputSpec wanted;
  wanted.kind = OutputKind::memory;
  wanted.path = std::move(name);
  return wanted;
}

OutputSpec OutputSpec::caller(ByteSink& sink) {
  OutputSpec wanted;
  wanted.kind = OutputKind::caller;
  wanted.sink = &sink;
  return wanted;
}

OutputSpec OutputSpec::nowhere(std::string name) {
  OutputSpec wanted;
  wanted.kind = OutputKind::nowhere;
  wanted.path = std::move(name);
  return wanted;
}

void output_check(const OutputSpec& output, const OutputRules& rules, std::initializer_list<const InputSpec*> inputs) {
  if (output.kind == OutputKind::standard_output) {
    if (platform::stdout_is_terminal()) throw_error(ErrorCode::invalid_argument, ErrorDetail::stdout_is_terminal);
    return;
  }
  if (output.kind != OutputKind::file) return;
  const std::string& path = output.path;
  // Writing into a stream replaces nothing, so the existence and same-file rules below don't
  // apply.
  if (output.into_stream && platform::path_stream_kind(path) != platform::StreamKind::none) return;
  std::error_code ignored;
  // A path that can't be examined also counts as absent here; output_open reports the failure if
  // creating the file fails too.
  if (!fs::exists(fs::symlink_status(platform::file_system_path(path), ignored))) return;
  // None of these can be replaced by the result, whatever the rules.
  refuse_unreplaceable(path);
  // Tested before replace_existing, so naming an input as the output is reported as that even
  // where overwriting is forbidden.
  for (const InputSpec* input : inputs) {
    if (output_is_same_file(path, *input)) {
      throw Error(ErrorCode::invalid_argument, ErrorDetail::output_is_input, path).with_related(input->path);
    }
  }
  if (!rules.replace_existing) throw_error(ErrorCode::invalid_argument, ErrorDetail::output_exists, path);
}

void stdout_check(const OutputSpec& output, std::initializer_list<const InputSpec*> inputs) {
  if (output.kind != OutputKind::standard_output) return;
  for (const InputSpec* input : inputs) {
    if (input->kind == InputKind::file && platform::stdout_is_file(input->path)) {
      throw_error(ErrorCode::invalid_argument, ErrorDetail::stdout_is_input, input->path);
    }
  }
}

JobOutput output_open(const OutputSpec& wanted) {
  JobOutput output;
  output.kind_ = wanted.kind;
  switch (wanted.kind) {
    case OutputKind::standard_output: output.sink_ = std::make_unique<StdoutSink>(); return output;
    case OutputKind::memory: output.sink_ = std::make_unique<BlockSink>(wanted.path); return output;
    case OutputKind::caller: output.sink_ = std::make_unique<PassingSink>(*wanted.sink); return output;
    case OutputKind::nowhere: output.sink_ = std::make_unique<NowhereSink>(wanted.path); return output;
    case OutputKind::file: break;
  }
  // A NUL byte can't be part of a name the system opens: the name would be
  // cut there, and another file replaced than the one named.
  if (wanted.path.find('\0') != std::string::npos) {
    throw_error(ErrorCode::cant_write, ErrorDetail::cant_create_output, wanted.path, EINVAL);
  }
  // A regular or absent path gives StreamKind::none even with into_stream set, and goes on to the
  // replaceable file below.
  if (const platform::StreamKind stream =
          wanted.into_stream ? platform::path_stream_kind(wanted.path) : platform::StreamKind::none;
      stream != platform::StreamKind::none) {
    output.sink_ = open_device(wanted.path, stream);
    return output;
  }
  errno = 0;
  std::unique_ptr<OutputFile> file = OutputFile::create(wanted.path);
  if (file == nullptr) {
    const int reason = errno;
    // Throws the more exact reason if the path is a folder, a special file or a looping link;
    // otherwise the saved system error is reported.
    refuse_unreplaceable(wanted.path);
    throw_error(ErrorCode::cant_write, ErrorDetail::cant_create_output, wanted.path, reason);
  }
  // A borrowed pointer, taken before the move empties `file`. It stays valid when the JobOutput
  // itself is moved, because the OutputFile stays where it is on the heap.
  output.file_ = file.get();
  output.sink_ = std::move(file);
  return output;
}

void JobOutput::reserve(std::size_t size) {
  // The cast relies on output_open giving the memory kind a BlockSink; other kinds ignore the
  // call.
  if (kind_ == OutputKind::memory) static_cast<BlockSink&>(*sink_).reserve(size);
}

void JobOutput::commit() { sink_->commit(); }

MemoryBlock JobOutput::release() {
  // Other kinds yield an empty block, so a job can call this without asking which output it has.
  if (kind_ != OutputKind::memory) return {};
  return static_cast<BlockSink&>(*sink_).release();
}

}  // namespace quorvanta
