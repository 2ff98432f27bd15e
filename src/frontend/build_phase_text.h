// The line each phase of a build is shown with, by the interactive tool and
// by `quorvanta -v`.
#pragma once

#include "builder/build_events.h"

namespace quorvanta {

// "Building indexes...\n", "Loading files to memory...\n", "Analysing...\n".
const char* build_phase_text(BuildPhase phase);

}  // namespace quorvanta
