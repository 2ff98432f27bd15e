// A job's progress as the caller's qv_progress_fn sees it: `done` never
// falls and never passes `total`, and the last call says the whole is done.
#pragma once

#include <cstdint>

#include "jobs/job_events.h"
#include "quorvanta.h"

namespace quorvanta {

class Progress final : public JobEvents {
 public:
  explicit Progress(const qv_options& options) : callback_(options.progress), user_(options.user) {}

  // Create: the walk's percentage of the new file, of 100.
  void progress(std::int32_t percent) override { report(static_cast<std::uint64_t>(percent > 0 ? percent : 0), 100); }
  // Apply: the bytes of the result written, of what it will hold.
  bool follows_writing() const override { return callback_ != nullptr; }
  void writing(std::uint64_t written, std::uint64_t total) override { report(written, total); }

  // The job is done: `whole` is the total when none was known.
  void finish(std::uint64_t whole) {
    if (total_ == 0) total_ = whole;
    report(total_, total_);
  }

 private:
  // The total is the first one given (0 until one is known, which nothing
  // but an empty whole passes); steps that fall, repeat or pass it are not
  // reported.
  void report(std::uint64_t done, std::uint64_t total) {
    if (total_ == 0) total_ = total;
    if (callback_ == nullptr || done > total_ || (reported_ && done <= done_)) return;
    done_ = done;
    reported_ = true;
    callback_(user_, done_, total_);
  }

  qv_progress_fn callback_;
  void* user_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  bool reported_ = false;
};

}  // namespace quorvanta
