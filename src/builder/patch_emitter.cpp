#include "builder/patch_emitter.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/index_pass.h"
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

// Matches handed from the walk to the writer in batches of this many.
constexpr std::size_t kBatchMatches = 2048;
// Batches the walk may be ahead of the writer; then it waits.
constexpr std::size_t kBatchesAhead = 4;
// Records are built in memory and reach the patch in appends of this much,
// large enough for a file to take them without copying them again.
constexpr std::size_t kRecordBufferSize = 512 * 1024;

// What the writer needs of a match.
struct PlannedMatch {
  std::uint32_t new_pos;
  std::uint32_t old_offset;
  std::uint32_t length;
};

// Writes the records of the walk's matches, exactly as emit_match would,
// in batches: on a thread of its own when it may have one, while the walk
// goes on, else on the walk's thread whenever a batch is full. The new
// file's bytes must be in memory. A failure of the patch is thrown again
// on the walk's thread, at the next batch or at finish().
class RecordWriter {
 public:
  // `spent`, when given, receives the time the walk's thread spends on the
  // records (writing them itself, or waiting for the writer).
  RecordWriter(PatchEmitter& emitter, bool on_a_thread, double* spent)
      : emitter_(emitter),
        spent_(spent),
        new_bytes_(emitter.new_file->bytes()),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kRecordBufferSize)) {
    batch_.reserve(kBatchMatches);
    if (!on_a_thread) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the records are written on the walk's.
    }
  }
  ~RecordWriter() { stop(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void add(const Match& match) {
    batch_.push_back({match.new_pos, match.old_offset, match.length});
    if (batch_.size() == kBatchMatches) hand_over();
  }

  // Every record written, or the patch's failure thrown.
  void finish() {
    hand_over();
    stop();
    if (failure_) std::rethrow_exception(failure_);
    flush();
  }

 private:
  void hand_over() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = spent_ != nullptr ? Clock::now() : Clock::time_point{};
    hand_over_batch();
    if (spent_ != nullptr) *spent_ += std::chrono::duration<double>(Clock::now() - start).count();
  }

  void hand_over_batch() {
    if (!thread_.joinable()) {
      write(batch_);
      batch_.clear();
      return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (failure_) std::rethrow_exception(failure_);
    changed_.wait(hold, [this] { return queue_.size() < kBatchesAhead; });
    queue_.push_back(std::move(batch_));
    if (spare_.empty()) {
      batch_ = {};
      batch_.reserve(kBatchMatches);
    } else {
      batch_ = std::move(spare_.back());
      spare_.pop_back();
    }
    changed_.notify_all();
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<PlannedMatch> batch = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
      if (!failure_) {
        hold.unlock();
        try {
          write(batch);
        } catch (...) {
          hold.lock();
          failure_ = std::current_exception();
          changed_.notify_all();
          continue;
        }
        hold.lock();
      }
      batch.clear();
      spare_.push_back(std::move(batch));
    }
  }

  void write(const std::vector<PlannedMatch>& batch) {
    for (const PlannedMatch& match : batch) {
      if (emitter_.emitted_end < match.new_pos) {
        const std::uint32_t length = match.new_pos - emitter_.emitted_end;
        room(kLongestRecordHeader);
        used_ += literal_record_header(length, buffer_.get() + used_);
        put(new_bytes_ + emitter_.emitted_end, length);
      }
      room(kLongestRecordHeader);
      used_ += copy_record_header(match.old_offset, match.length, buffer_.get() + used_);
      ++emitter_.copy_count;
      emitter_.emitted_end = match.new_pos + match.length;
    }
  }

  void room(std::size_t bytes) {
    if (used_ + bytes > kRecordBufferSize) flush();
  }
  void put(const std::uint8_t* bytes, std::size_t length) {
    if (length >= kRecordBufferSize / 2) {
      // Large enough to go as it is.
      flush();
      emitter_.patch_file->append(bytes, length);
      return;
    }
    room(length);
    std::memcpy(buffer_.get() + used_, bytes, length);
    used_ += length;
  }
  void flush() {
    if (used_ == 0) return;
    emitter_.patch_file->append(buffer_.get(), used_);
    used_ = 0;
  }

  PatchEmitter& emitter_;
  double* spent_;
  const std::uint8_t* new_bytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // the writer's
  std::size_t used_ = 0;
  std::vector<PlannedMatch> batch_;  // the walk's
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<PlannedMatch>> queue_;
  std::vector<std::vector<PlannedMatch>> spare_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The new file's bytes held in memory on a thread of its own, read while
// the old file is indexed, and handed over when first asked for. Its size
// and name are the source's at once.
class HeldMeanwhile final : public ByteSource {
 public:
  explicit HeldMeanwhile(ByteSource& source) : source_(source) {
    try {
      thread_ = std::thread([this] {
        try {
          held_ = HeldSource::hold(source_);
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      held_ = HeldSource::hold(source_);
    }
  }
  ~HeldMeanwhile() override {
    if (thread_.joinable()) thread_.join();
  }
  HeldMeanwhile(const HeldMeanwhile&) = delete;
  HeldMeanwhile& operator=(const HeldMeanwhile&) = delete;

  const std::string& name() const override { return source_.name(); }
  std::uint64_t size() const override { return source_.size(); }
  const std::uint8_t* bytes() const override { return ready().bytes(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    return ready().read_at(offset, buffer, length);
  }
  void check_unchanged() const override { source_.check_unchanged(); }

 private:
  // The held bytes, or the source itself where they did not fit; a read
  // that failed meanwhile is thrown here.
  ByteSource& ready() const {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return held_ != nullptr ? static_cast<ByteSource&>(*held_) : source_;
  }

  ByteSource& source_;
  mutable std::thread thread_;
  std::unique_ptr<HeldSource> held_;
  std::exception_ptr failure_;
};

BuildResult build(MatchFinder finder, ByteSource& old_file, ByteSource& new_file, const std::string& old_name,
                  const std::string& new_name, ByteSink& patch, BuildEvents& events, const BuildOptions& options) {
  BuildResult result;
  result.old_size = size_below_limit(old_file.size(), old_file.name());
  size_below_limit(new_file.size(), new_file.name());
  const bool threads = build_threads(options.search.threads) > 1;
  // The new file is read front to back by the walk and again, in pieces, for
  // every literal record: held in memory once when it fits (a source with
  // its bytes in memory already is used as it is). With threads to spare it
  // is read while the old file is indexed, when that reads nothing itself
  // (so the two never read at once).
  std::unique_ptr<ByteSource> new_held;
  if (new_file.bytes() == nullptr) {
    if (threads && old_file.bytes() != nullptr) {
      new_held = std::make_unique<HeldMeanwhile>(new_file);
    } else {
      new_held = HeldSource::hold(new_file);
    }
  }
  ByteSource& new_input = new_held != nullptr ? *new_held : new_file;
  PatchEmitter emitter{&patch, &new_input};
  using Clock = std::chrono::steady_clock;
  BuildTimes* times = options.search.times;
  // Records built from the bytes in memory are written meanwhile, and
  // only the last of them after the walk; otherwise each as it is found.
  // Time the walk's thread spends on records moves from the walk to the
  // emission.
  double emitting = 0;
  std::optional<RecordWriter> writer;
  auto consumer = [&](const Match& match) {
    if (writer) {
      writer->add(match);
    } else if (new_input.bytes() != nullptr) {
      writer.emplace(emitter, threads, times != nullptr ? &emitting : nullptr);
      writer->add(match);
    } else if (times == nullptr) {
      emit_match(emitter, match);
    } else {
      const Clock::time_point start = Clock::now();
      emit_match(emitter, match);
      emitting += std::chrono::duration<double>(Clock::now() - start).count();
    }
  };
  const SearchResult found = finder(old_file, new_input, events, consumer, options.search);
  if (times != nullptr) {
    times->walk -= emitting;
    times->emission += emitting;
  }
  const Clock::time_point finish_start = Clock::now();
  if (writer) writer->finish();
  if (times != nullptr) times->emission += std::chrono::duration<double>(Clock::now() - finish_start).count();
  result.new_size = found.new_size;
  result.index_threads = found.index_threads;
  result.copy_count = emitter.copy_count;
  if (emitter.copy_count == 0 && options.refuse_unrelated) {
    throw_error(ErrorCode::nothing_in_common, ErrorDetail::nothing_in_common);
  }
  const Clock::time_point end_start = Clock::now();
  const std::string due = options.trailer_fields_due ? options.trailer_fields_due() : std::string();
  emit_end(emitter, result.new_size, old_name, new_name, result.old_size,
           options.trailer_fields_due ? std::string_view(due) : options.trailer_fields);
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
  return patch_build_with(search_matches, old_file, new_file, old_name, new_name, patch, events, options);
}

BuildResult patch_build_with(MatchFinder finder, ByteSource& old_file, ByteSource& new_file,
                             const std::string& old_name, const std::string& new_name, ByteSink& patch,
                             BuildEvents& events, const BuildOptions& options) {
  try {
    return build(finder, old_file, new_file, old_name, new_name, patch, events, options);
  } catch (const Error&) {
    old_file.check_unchanged();
    new_file.check_unchanged();
    throw;
  }
}

}  // namespace quorvanta
