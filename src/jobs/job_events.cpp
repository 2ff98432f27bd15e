/*
 * Makes the cancelling Error, and counts bytes only after the inner sink took them.
 */
#include "jobs/job_events.h"

namespace quorvanta {

Error job_cancelled() { return Error(ErrorCode::cancelled, ErrorDetail::cancelled); }

void TellingSink::append(const void* data, std::size_t length) {
  inner_.append(data, length);
  appended_ += length;
  if (appended_ >= next_report_) {
    (events_.*tell_)(appended_, total_);
    told_ = appended_;
    // Counted from the bytes just told: a first append of 3 MiB reports once.
    next_report_ = appended_ + kStep;
  }
}

void TellingSink::tell_whole() {
  if (told_ == appended_ && total_ == appended_) return;
  told_ = total_ = appended_;
  (events_.*tell_)(appended_, appended_);
}

}  // namespace quorvanta
