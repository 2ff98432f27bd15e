/*
 * Runs a scenario once undisturbed to learn how often it makes each file operation, then repeats
 * it with one chosen call failing per run, each time in a fresh folder. The counts from the first
 * run pick the calls to fail in the later ones, so a job has to make the same calls every time.
 * Before each faulted run the folder's entries and the output's bytes are recorded, and a run that
 * ends in failure must leave both as they were.
 */
#include "fault_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "common/output_file.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/fake_console.h"

namespace quorvanta::testing {
namespace {

// The hook is static and gets no context argument, so it finds its injector here. Null whenever no
// injector is alive.
FaultInjector* active = nullptr;

constexpr const char* kUserContent = "what the user had before the run\n";

bool contains_any(const std::string& text, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return text.find(needle) != std::string::npos; });
}

struct RunResult {
  bool ended = false;
  int status = -1;
  bool fired = false;
  int code = 0;            // what a call returned
  std::vector<int> calls;  // per FileOp
  std::string transcript;
  // The failure was shown: a message, then (in the interactive flows) the
  // wait for Enter; from a process of its own, something on standard error.
  bool failure_shown = false;
};

// The scenario's inputs, and a file of the user's at the output path.
void prepare(const FaultScenario& scenario, const TempDir& dir) {
  scenario.prepare(dir);
  // An output that `scenario.prepare` already made, such as an input that the job is to replace,
  // is kept as it is.
  if (scenario.output_path_free) return;
  std::error_code ignored;
  std::string output = dir.file(scenario.output_name);
  if (!std::filesystem::exists(output, ignored)) write_file(output, std::string(kUserContent));
}

// Runs the job once with the `nth` call of `op` failed (0: none). The
// injector sees only the job's own calls, not the preparation or the checks.
RunResult run_once(const FaultScenario& scenario, const TempDir& dir, FileOp op, int nth) {
  RunResult result;
  FakeConsole fake(scenario.console_input(dir));
  {
    // Counting starts at 1, so an `nth` of 0 never matches and the run only counts.
    FaultInjector injector(op, nth);
    if (scenario.call) {
      const CallEnding ending = scenario.call(dir);
      result.ended = true;
      // Any nonzero code becomes 1, so run_with_faults can judge calls and whole processes by the
      // same status.
      result.status = ending.code == 0 ? 0 : 1;
      result.code = ending.code;
      result.transcript = ending.message;
    } else {
      try {
        scenario.run(dir);
      } catch (const ProcessEnded& end) {
        result.ended = true;
        result.status = end.status;
      }
    }
    OutputFile::discard_all_pending();  // what the end of the process would do to a run that forgot
    // Both the flag and the counts live in the injector, so they are copied out before its block
    // ends.
    result.fired = injector.fired();
    for (int each = 0; each < kFileOpCount; ++each) result.calls.push_back(injector.calls(static_cast<FileOp>(each)));
  }
  if (scenario.call) {
    // The library never talks to the console: its failure is what it returns.
    result.failure_shown = !result.transcript.empty() && fake.events().empty();
    return result;
  }
  result.transcript = fake.transcript();
  const auto& events = fake.events();
  // The size check comes first because `size() - 2` is unsigned and would wrap round with fewer
  // than two events.
  result.failure_shown = events.size() >= 2 && events.back().kind == ConsoleEvent::read &&
                         events[events.size() - 2].kind == ConsoleEvent::message &&
                         !events[events.size() - 2].text.empty();
  return result;
}

// The same as a process of its own: a fork of this one that fails the call,
// runs `run_as_process` and ends as the front end ends. Whether the fault
// was reached is not seen from here; the undisturbed run counted the calls.
RunResult run_once_as_process(const FaultScenario& scenario, const TempDir& dir, FileOp op, int nth) {
  ChildProcess child([&] {
    new FaultInjector(op, nth);  // never removed: the run ends the process
    scenario.run_as_process(dir);
  });
  child.send(scenario.console_input(dir));
  // With its input closed, a child that reads past the prepared text meets the end of input
  // instead of waiting for more.
  child.close_input();
  ChildEnding ending = child.wait();
  RunResult result;
  result.ended = ending.exited;
  // A death by signal gets the shell's form of status, so SIGTERM (15) gives 143. `ended` is false
  // then, which stops run_with_faults.
  result.status = ending.exited ? ending.status : 128 + ending.signal_number;
  result.fired = true;
  result.transcript = child.errors();
  result.failure_shown = !child.errors().empty();
  return result;
}

// A missing file and an empty one both give no bytes, so callers that must tell them apart also
// check existence.
Bytes contents_or_none(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored) ? read_file(path) : Bytes{};
}

}  // namespace

// `faults_` is declared first and so is set up before the counters. Until the body sets `active`,
// the hook lets calls through uncounted.
FaultInjector::FaultInjector(FileOp op, int nth) : faults_(hook), op_(op), nth_(nth) { active = this; }

FaultInjector::~FaultInjector() { active = nullptr; }

// Each operation has its own count, raised before the comparison. With `nth` 3 for write, the
// third write fails and the fourth, at count 4, goes through again, so a run meets one fault at
// most.
bool FaultInjector::hook(FileOp op, const std::string&) {
  if (active == nullptr) return false;
  int count = ++active->calls_[static_cast<int>(op)];
  if (op != active->op_ || count != active->nth_) return false;
  active->fired_ = true;
  return true;
}

const char* op_name(FileOp op) {
  switch (op) {
    case FileOp::open_input: return "open_input";
    case FileOp::create_output: return "create_output";
    case FileOp::read: return "read";
    case FileOp::write: return "write";
    case FileOp::flush: return "flush";
    case FileOp::sync: return "sync";
    case FileOp::close: return "close";
    case FileOp::rename: return "rename";
    case FileOp::link: return "link";
  }
  return "?";
}

// Up to 64 calls are all chosen, and 0 calls give an empty list. For 100 calls the result is 1 to
// 12, forty values from 13 (12 + 76 * 1 / 41) to 86 (12 + 76 * 40 / 41), and 89 to 100: 64 runs in
// all.
std::vector<int> calls_to_fail(int calls) {
  constexpr int kAll = 64;
  constexpr int kEnds = 12;
  constexpr int kBetween = 40;
  std::vector<int> chosen;
  if (calls <= kAll) {
    for (int n = 1; n <= calls; ++n) chosen.push_back(n);
    return chosen;
  }
  for (int n = 1; n <= kEnds; ++n) chosen.push_back(n);
  for (int step = 1; step <= kBetween; ++step) {
    // The product is taken as long long because `calls - 24` times 40 could overflow an int for a
    // very large count.
    chosen.push_back(kEnds + static_cast<int>(static_cast<long long>(calls - 2 * kEnds) * step / (kBetween + 1)));
  }
  for (int n = calls - kEnds + 1; n <= calls; ++n) chosen.push_back(n);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

std::vector<FileOp> output_ops() {
  return {FileOp::write, FileOp::flush, FileOp::sync, FileOp::link, FileOp::close, FileOp::rename};
}

std::vector<FileOp> input_ops() { return {FileOp::read}; }

FaultTally run_with_faults(const FaultScenario& scenario, const std::vector<FileOp>& ops) {
  FaultTally tally;
  std::vector<int> calls;
  {
    TempDir dir;
    prepare(scenario, dir);
    RunResult clean = run_once(scenario, dir, FileOp::write, 0);
    // Indexed by the FileOp's value, as the lookup in the loop below expects.
    calls = clean.calls;
    EXPECT_TRUE(clean.ended && clean.status == 0) << scenario.name << ": the undisturbed run failed:\n"
                                                  << clean.transcript;
    EXPECT_TRUE(scenario.output_is_right(dir)) << scenario.name << ": the undisturbed run made a wrong output";
    // Without a sound first run the counts mean nothing, so no fault is tried. HasFailure also
    // sees failures from earlier in the same test.
    if (::testing::Test::HasFailure()) return tally;
  }
  for (FileOp op : ops) {
    for (int nth : calls_to_fail(calls[static_cast<std::size_t>(op)])) {
      TempDir dir;
      prepare(scenario, dir);
      std::string output = dir.file(scenario.output_name);
      const bool output_existed = std::filesystem::exists(output);
      Bytes output_before = contents_or_none(output);
      // Taken after the preparation and before the run, so a temporary file left behind shows up
      // as an extra entry.
      std::vector<std::string> before = dir.entries();
      RunResult result =
          scenario.run_as_process ? run_once_as_process(scenario, dir, op, nth) : run_once(scenario, dir, op, nth);
      std::string where =
          scenario.name + ", " + op_name(op) + " #" + std::to_string(nth) + " failed:\n" + result.transcript;
      ++tally.injected;
      EXPECT_TRUE(result.fired) << where;
      EXPECT_TRUE(result.ended) << where;
      if (!result.ended) return tally;
      // Only a failed read may still end with status 0. For the other operations status 0 falls
      // through to the checks below and is reported.
      bool may_complete = op == FileOp::read;
      if (result.status == 0 && may_complete) {
        ++tally.completed_anyway;
        EXPECT_TRUE(scenario.output_is_right(dir)) << where << "\ncompleted with a wrong output";
        // The output has rightly been replaced here, so the comparisons with the earlier state
        // don't apply.
        continue;
      }
      EXPECT_EQ(result.status, 1) << where;
      EXPECT_TRUE(result.failure_shown) << where;
      if (scenario.failure_code) {
        EXPECT_EQ(result.code, scenario.failure_code(op)) << where;
      }
      EXPECT_FALSE(contains_any(result.transcript, scenario.completion_messages)) << where;
      EXPECT_EQ(dir.entries(), before) << where;
      // Checked apart from the bytes, since an empty file left where none stood would compare
      // equal below.
      EXPECT_EQ(std::filesystem::exists(output), output_existed) << where;
      EXPECT_EQ(contents_or_none(output), output_before) << where;
      if (::testing::Test::HasFailure()) return tally;
      ++tally.failed_cleanly;
    }
  }
  return tally;
}

void run_with_every_fault(const FaultScenario& scenario) {
  std::vector<FileOp> ops = output_ops();
  for (FileOp op : input_ops()) ops.push_back(op);
  for (bool unnamed : {true, false}) {
    FaultTally tally;
    {
      // The choice of temporary file holds for this block, while the tally is declared outside it
      // so that the summary can still print it.
      platform::ScopedNamedTempFiles kind(!unnamed);
      tally = run_with_faults(scenario, ops);
    }
    std::cout << "[ faults ] " << scenario.name << (unnamed ? "" : ", named temporary file") << ": " << tally.injected
              << " injected, " << tally.failed_cleanly << " ended cleanly with status 1, " << tally.completed_anyway
              << " completed with exactly the right output (the failed call changed nothing)\n";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace quorvanta::testing
