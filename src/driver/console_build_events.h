// The create job's phases and progress as the console shows them: each
// phase's line as it begins, and the running percentage.
#pragma once

#include "frontend/build_phase_text.h"
#include "frontend/console.h"
#include "jobs/job_events.h"

namespace quorvanta {

class ConsoleBuildEvents final : public JobEvents {
 public:
  void phase(BuildPhase phase) override { report_text(build_phase_text(phase)); }
  void progress(std::int32_t percent) override { report_progress(percent); }
};

}  // namespace quorvanta
