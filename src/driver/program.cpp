/*
 * Shows the banner of the chosen mode for a second, then starts its flow; both flows take the same
 * job.
 */
#include "driver/flows.h"
#include "driver/mode.h"
#include "frontend/console.h"

namespace quorvanta {

void run_program(const char* program_name, FileChooser& chooser) {
  Mode mode = select_mode(program_name != nullptr ? program_name : "");
  PatchJob job;
  report_text(mode_banner(mode));
  pause_ms(1000);
  if (mode == Mode::create) run_create_mode(job, chooser);
  run_apply_mode(job, chooser);
}

}  // namespace quorvanta
