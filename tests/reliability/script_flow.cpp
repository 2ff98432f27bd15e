/*
 * Runs a flow on scripted lines, catches the ProcessEnded that stands for the end of the process,
 * and collects its status and what the fake console recorded.
 */
#include "script_flow.h"

#include <vector>

#include "common/output_file.h"
#include "driver/flows.h"
#include "driver/line_chooser.h"
#include "support/fake_console.h"

namespace quorvanta::testing {

FlowRun run_script_flow(bool create, const std::string& lines) {
  FakeConsole fake(lines);
  FlowRun run;
  try {
    PatchJob job;
    LineChooser chooser;
    // A completed create run ends the process; apply never follows it.
    if (create) run_create_mode(job, chooser);
    run_apply_mode(job, chooser);
  } catch (const ProcessEnded& end) {
    run.status = end.status;
  }
  // Placed after the catch, so it runs whether the flow threw or returned.
  OutputFile::discard_all_pending();
  run.transcript = fake.transcript();
  std::vector<std::string> messages = fake.messages();
  if (!messages.empty()) run.last_message = messages.back();
  return run;
}

}  // namespace quorvanta::testing
