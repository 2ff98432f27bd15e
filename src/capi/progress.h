// A job's events as the caller's qv_progress_fn sees them: the phases in
// their order, each starting at done 0 and ending at done == total, done
// never falling or passing the total in between; a non-zero answer stops
// the job (job_cancelled).
#pragma once

#include <cstdint>

#include "jobs/job_events.h"
#include "quorvanta.h"

namespace quorvanta {

class Progress final : public JobEvents {
 public:
  explicit Progress(const qv_options& options) : callback_(options.progress), user_(options.user) {}

  void phase(BuildPhase phase) override {
    switch (phase) {
      case BuildPhase::indexing: tell(QV_PHASE_INDEX, 0, 1); break;
      case BuildPhase::loading: tell(QV_PHASE_INDEX, 1, 1); break;
      case BuildPhase::analysing: tell(QV_PHASE_MATCH, 0, 100); break;
    }
  }
  void progress(std::int32_t percent) override {
    tell(QV_PHASE_MATCH, static_cast<std::uint64_t>(percent > 0 ? percent : 0), 100);
  }
  void built() override { tell(QV_PHASE_MATCH, 100, 100); }
  void checking(std::uint64_t done, std::uint64_t total) override { tell(QV_PHASE_CHECK, done, total); }
  bool follows_writing() const override { return callback_ != nullptr; }
  void writing(std::uint64_t written, std::uint64_t total) override { tell(QV_PHASE_APPLY, written, total); }
  void saving() override { tell(QV_PHASE_SAVE, 1, 1); }

 private:
  // A phase that begins is first told at 0; a total that was not known (0)
  // is taken once it is; steps that fall, repeat or pass the total are
  // not told.
  void tell(int phase, std::uint64_t done, std::uint64_t total) {
    if (callback_ == nullptr) return;
    if (phase != phase_) {
      phase_ = phase;
      total_ = total;
      done_ = 0;
      call(0);
    }
    const bool total_learnt = total_ == 0 && total != 0;
    if (total_learnt) total_ = total;
    if ((total_ != 0 && done > total_) || (done <= done_ && !total_learnt)) return;
    done_ = done;
    call(done);
  }

  void call(std::uint64_t done) {
    if (callback_(user_, phase_, done, total_) != 0) throw job_cancelled();
  }

  qv_progress_fn callback_;
  void* user_;
  int phase_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace quorvanta
