#include "capi/library_applier.h"

#include <string>
#include <utility>

#include "common/error.h"

namespace quorvanta {

namespace {

// What messages call the bytes that have no path.
constexpr const char* kOldName = "(old file)";
constexpr const char* kNewName = "(new file)";
constexpr const char* kPatchName = "(patch)";

}  // namespace

// The new file's bytes handed to the caller's function as they come.
class LibraryApplier::WriterSink final : public ByteSink {
 public:
  WriterSink(qv_write_fn write, void* user) : write_(write), user_(user) {}
  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    if (length == 0) return;
    if (write_(user_, data, length) != 0) throw_error(ErrorCode::cant_write, ErrorDetail::writer_refused, name_);
    appended_ += length;
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

 private:
  qv_write_fn write_;
  void* user_;
  std::string name_ = kNewName;
  std::uint64_t appended_ = 0;
};

LibraryApplier::LibraryApplier(const qv_options& options) : progress_(options) {}

LibraryApplier::~LibraryApplier() = default;

template <typename Step>
void LibraryApplier::guarded(Step step) {
  if (failure_) std::rethrow_exception(failure_);
  try {
    step();
  } catch (...) {
    failure_ = std::current_exception();
    // Nothing of a failed apply stays: the new file is discarded now, and
    // the old one closed.
    stream_.reset();
    if (new_file_) new_file_.sink().discard();
    old_file_.source.reset();
    throw;
  }
}

// The old file and the new file are each given once, before the patch.
void LibraryApplier::refuse_unless_first_old() const {
  if (stream_ != nullptr || old_file_) throw_error(ErrorCode::invalid_argument, ErrorDetail::applier_order);
}

void LibraryApplier::refuse_unless_first_new() const {
  if (stream_ != nullptr || new_file_) throw_error(ErrorCode::invalid_argument, ErrorDetail::applier_order);
}

void LibraryApplier::old_file(const char* path) {
  guarded([&] {
    if (path == nullptr || *path == '\0') throw_error(ErrorCode::invalid_argument, ErrorDetail::no_old_path);
    refuse_unless_first_old();
    old_file_ = input_open(InputSpec::file(path));
  });
}

void LibraryApplier::old_buffer(const void* data, std::size_t size) {
  guarded([&] {
    if (data == nullptr && size != 0) throw_error(ErrorCode::invalid_argument, ErrorDetail::null_buffer);
    refuse_unless_first_old();
    old_file_ = input_open(InputSpec::memory(data, size, kOldName));
  });
}

void LibraryApplier::old_reader(std::uint64_t size, qv_read_fn read, void* user) {
  guarded([&] {
    if (read == nullptr) throw_error(ErrorCode::invalid_argument, ErrorDetail::no_function);
    refuse_unless_first_old();
    old_file_.kind = InputKind::memory;
    old_file_.source = std::make_unique<CallbackSource>(
        size,
        [read, user](std::uint64_t offset, void* buffer, std::size_t length) {
          return read(user, offset, buffer, length);
        },
        kOldName);
  });
}

void LibraryApplier::new_file(const char* path) {
  guarded([&] {
    if (path == nullptr || *path == '\0') throw_error(ErrorCode::invalid_argument, ErrorDetail::no_new_path);
    refuse_unless_first_new();
    const OutputSpec wanted = OutputSpec::file(path);
    // The old file may be rebuilt in place; the patch is no file here.
    output_check(wanted, OutputRules{.replace_existing = true}, {});
    new_file_ = output_open(wanted);
  });
}

void LibraryApplier::new_writer(qv_write_fn write, void* user) {
  guarded([&] {
    if (write == nullptr) throw_error(ErrorCode::invalid_argument, ErrorDetail::no_function);
    refuse_unless_first_new();
    writer_ = std::make_unique<WriterSink>(write, user);
    new_file_ = output_open(OutputSpec::caller(*writer_));
  });
}

void LibraryApplier::feed(const void* data, std::size_t length) {
  guarded([&] {
    if (data == nullptr && length != 0) throw_error(ErrorCode::invalid_argument, ErrorDetail::null_buffer);
    if (stream_ == nullptr) {
      if (!old_file_ || !new_file_) throw_error(ErrorCode::invalid_argument, ErrorDetail::applier_order);
      stream_ = std::make_unique<ApplyStream>(old_file_, new_file_, kPatchName, progress_);
    }
    stream_->feed(data, length);
  });
}

void LibraryApplier::finish() {
  // A patch that never got a byte is an empty one.
  feed(nullptr, 0);
  guarded([&] { stream_->finish(); });
}

}  // namespace quorvanta
