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

struct RunOptions {
  // Fed to standard input through a pipe (none: standard input is empty).
  const std::string* input = nullptr;
  // Run as an unprivileged user (nobody) when the tests run as root, so
  // that permission bits are obeyed.
  bool unprivileged = false;
};

// `quorvanta ARGS...` in `folder`, outputs captured.
RunResult run_quorvanta(const std::vector<std::string>& args, const std::string& folder, RunOptions options = {});

// The same with standard input, output and error on one pseudo-terminal;
// `out` holds everything the terminal showed, `err` stays empty.
RunResult run_quorvanta_on_terminal(const std::vector<std::string>& args, const std::string& folder);

}  // namespace quorvanta::testing
