// One whole interactive run in this process, driven as a script drives it:
// `lines` on standard input, read by the line chooser, under the fake
// console. Outputs left pending when the run ends are discarded, as the
// real end of the process would.
#pragma once

#include <string>

namespace quorvanta::testing {

struct FlowRun {
  int status = -1;  // how the run ended (-1: it did not end the process)
  std::string transcript;
  std::string last_message;
};

// Create mode when `create`, else apply mode.
FlowRun run_script_flow(bool create, const std::string& lines);

}  // namespace quorvanta::testing
