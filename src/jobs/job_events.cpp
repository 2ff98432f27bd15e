#include "jobs/job_events.h"

namespace quorvanta {

Error job_cancelled() { return Error(ErrorCode::cancelled, ErrorDetail::cancelled); }

void TellingSink::append(const void* data, std::size_t length) {
  inner_.append(data, length);
  appended_ += length;
  if (appended_ >= next_report_) {
    (events_.*tell_)(appended_, total_);
    next_report_ = appended_ + kStep;
  }
}

}  // namespace quorvanta
