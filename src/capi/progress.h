// A job's progress as the caller's qv_progress_fn sees it: `done` never
// falls and never passes `total`, and the last call says the whole is done.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_stream.h"
#include "quorvanta.h"

namespace quorvanta {

class Progress {
 public:
  // `total`: what the job's steps add up to; 0 when it is not known
  // beforehand (nothing is then reported before the end).
  Progress(const qv_options& options, std::uint64_t total)
      : callback_(options.progress), user_(options.user), total_(total) {}

  // Steps that fall, repeat or pass the total are not reported.
  void report(std::uint64_t done) {
    if (callback_ == nullptr || done > total_ || (reported_ && done <= done_)) return;
    done_ = done;
    reported_ = true;
    callback_(user_, done_, total_);
  }
  // The job is done: `final_total` is the whole when it was not known.
  void finish(std::uint64_t final_total) {
    if (total_ == 0) total_ = final_total;
    report(total_);
  }

 private:
  qv_progress_fn callback_;
  void* user_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool reported_ = false;
};

// A sink that passes everything on to another and reports, about every
// MiB, how many bytes went through.
class ProgressSink final : public ByteSink {
 public:
  ProgressSink(ByteSink& inner, Progress& progress) : inner_(inner), progress_(progress) {}

  const std::string& name() const override { return inner_.name(); }
  void append(const void* data, std::size_t length) override {
    inner_.append(data, length);
    appended_ += length;
    if (appended_ >= next_report_) {
      progress_.report(appended_);
      next_report_ = appended_ + kStep;
    }
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override { inner_.commit(); }
  void discard() noexcept override { inner_.discard(); }

 private:
  static constexpr std::uint64_t kStep = 1 << 20;

  ByteSink& inner_;
  Progress& progress_;
  std::uint64_t appended_ = 0;
  std::uint64_t next_report_ = kStep;
};

}  // namespace quorvanta
