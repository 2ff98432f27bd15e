// Runs the real `quorvanta` program for end-to-end tests: with its outputs
// captured (as a script runs it) or on a pseudo-terminal (as a person does).
// A run that hangs is killed after a deadline and fails its test.
#pragma once

#include <string>
#include <vector>

namespace quorvanta::testing {

struct RunResult {
  int status = -1;       // exit status; -1 when it did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

// `quorvanta ARGS...` in `folder`, standard input empty, outputs captured.
RunResult run_quorvanta(const std::vector<std::string>& args, const std::string& folder);

// The same with standard input, output and error on one pseudo-terminal;
// `out` holds everything the terminal showed, `err` stays empty.
RunResult run_quorvanta_on_terminal(const std::vector<std::string>& args, const std::string& folder);

}  // namespace quorvanta::testing
