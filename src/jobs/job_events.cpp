#include "jobs/job_events.h"

#include <algorithm>

namespace quorvanta {

Error job_cancelled() { return Error(ErrorCode::cancelled, ErrorDetail::cancelled); }

void TellingSink::append(const void* data, std::size_t length) {
  // A long copy goes on a step at a time, so the count keeps its pace
  // through it.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const std::uint64_t room = next_report_ > appended_ ? next_report_ - appended_ : kStep;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
    inner_.append(bytes, piece);
    bytes += piece;
    length -= piece;
    appended_ += piece;
    if (appended_ >= next_report_) {
      (events_.*tell_)(appended_, total_);
      told_ = appended_;
      next_report_ = appended_ + kStep;
    }
  }
}

void TellingSink::tell_whole() {
  if (told_ == appended_ && total_ == appended_) return;
  told_ = total_ = appended_;
  (events_.*tell_)(appended_, appended_);
}

}  // namespace quorvanta
