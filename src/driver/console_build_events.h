// The create engine's phases and progress as the console shows them: each
// phase's line as it begins, and the running percentage.
#pragma once

#include "builder/build_events.h"
#include "common/console.h"

namespace quorvanta {

class ConsoleBuildEvents final : public BuildEvents {
 public:
  void phase(BuildPhase phase) override { report_text(build_phase_text(phase)); }
  void progress(std::int32_t percent) override { report_progress(percent); }
};

}  // namespace quorvanta
