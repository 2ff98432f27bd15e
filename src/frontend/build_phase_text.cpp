/*
 * Gives the line shown for a build phase; analysing and any value without a case share the last
 * return.
 */
#include "frontend/build_phase_text.h"

namespace quorvanta {

const char* build_phase_text(BuildPhase phase) {
  switch (phase) {
    case BuildPhase::indexing: return "Building indexes...\n";
    case BuildPhase::loading: return "Loading files to memory...\n";
    case BuildPhase::analysing: break;
  }
  return "Analysing...\n";
}

}  // namespace quorvanta
