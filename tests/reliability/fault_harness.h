// Runs whole jobs with a fault injected at one file operation, for every
// call of that operation the job makes (or a spread of them for long jobs),
// and checks what the user is left with.
//
// A job that meets a failed write, flush, sync, link, close or rename of an
// output must end with status 1 and a message (through `fatal`, or as the
// command-line tool ends), show no completion message, leave no temporary
// file, and leave the chosen output path holding exactly what it held
// before. A failed read of an input must do the same, or complete with
// exactly the right result (a failure that changed nothing).
//
// The engines throw their failures; a scenario's run is a front end's
// whole job, which turns them into the end of the run, or a call that
// returns its failure (the C library), which must also give the right code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "support/temp_dir.h"

namespace quorvanta::testing {

// Counts every file operation and fails the `nth` call (from 1) of `op`;
// nth 0 fails nothing. One at a time, installed for its lifetime.
class FaultInjector {
 public:
  explicit FaultInjector(FileOp op = FileOp::write, int nth = 0);
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  int calls(FileOp op) const { return calls_[static_cast<int>(op)]; }
  bool fired() const { return fired_; }

 private:
  static bool hook(FileOp op, const std::string& path);
  ScopedFileFaults faults_;
  FileOp op_;
  int nth_;
  bool fired_ = false;
  int calls_[kFileOpCount] = {};
};

const char* op_name(FileOp op);

// How a job that returns ended: its code (0: done) and its message.
struct CallEnding {
  int code = 0;
  std::string message;
};

// One job to run again and again, each time in a fresh scratch folder.
struct FaultScenario {
  std::string name;
  // Puts the inputs into the folder. When it puts nothing at the output's
  // path (and `output_path_free` is not set), a file of the user's is put
  // there, to be replaced.
  std::function<void(const TempDir&)> prepare;
  // What the job reads on standard input, and the whole job. It ends the
  // process (a `ProcessEnded` from the fake console).
  std::function<std::string(const TempDir&)> console_input = [](const TempDir&) { return std::string(); };
  std::function<void(const TempDir&)> run;
  // When set, each run with a fault is this instead, in a process of its
  // own (a fork of the test) with the front end's own console: for a front
  // end judged by what a script sees, its exit status and standard error.
  // It ends the process. The undisturbed run, which counts the calls, is
  // still `run` under the fake console.
  std::function<void(const TempDir&)> run_as_process;
  // When set, the job is this call instead, which returns rather than ends
  // the process; a failed run must return a message and, for each failed
  // operation, the code `failure_code` gives.
  std::function<CallEnding(const TempDir&)> call;
  std::function<int(FileOp op)> failure_code;
  // The name of the chosen output in the folder.
  std::string output_name;
  // Nothing stands at the output path before the run, and nothing may be
  // left there by a failed one.
  bool output_path_free = false;
  // After a completed run: is the output exactly what the job must make?
  std::function<bool(const TempDir&)> output_is_right;
  // Messages that say a job completed; never shown after a failure.
  std::vector<std::string> completion_messages;
};

struct FaultTally {
  int injected = 0;          // runs with a fault injected
  int failed_cleanly = 0;    // of those, ended with status 1 and a message as they must
  int completed_anyway = 0;  // a failed read or seek that changed nothing
};

// Which calls of an operation to fail, out of `calls`: all of them for a
// short job, otherwise the first and last few and an even spread between.
std::vector<int> calls_to_fail(int calls);

// Runs the scenario once undisturbed (it must complete with the right
// output), then once for each chosen call of each operation in `ops` with a
// fault there, reporting every violation through GoogleTest.
FaultTally run_with_faults(const FaultScenario& scenario, const std::vector<FileOp>& ops);

// Every operation that touches an output, then those that read an input.
std::vector<FileOp> output_ops();
std::vector<FileOp> input_ops();

// run_with_faults over every operation, once with each kind of temporary
// file (unnamed where the platform has them, and named), printing what
// each pass injected.
void run_with_every_fault(const FaultScenario& scenario);

}  // namespace quorvanta::testing
