// `quorvanta create` and `quorvanta apply` with a fault injected at every
// file operation. Each faulted run is a real process (a fork of this one,
// running the command as the program's main does), so what is checked is
// what a script sees: the exit status, standard error, and the folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cli_commands.h"
#include "cli/cli_console.h"
#include "cli/cli_options.h"
#include "common/output_file.h"
#include "common/process_setup.h"
#include "fault_harness.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::FaultInjector;
using testing::ProcessEnded;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Pair {
  Bytes old_bytes;
  Bytes new_bytes;
};

const Pair& the_pair() {
  static const Pair pair = [] {
    std::mt19937 rng(21);
    Pair made;
    made.old_bytes.resize(40 * 1024 + 3);
    for (unsigned char& byte : made.old_bytes) byte = static_cast<unsigned char>(rng() % 5 == 0 ? 7 : rng());
    made.new_bytes = made.old_bytes;
    for (int edit = 0; edit < 5; ++edit) {
      std::size_t at = rng() % made.new_bytes.size();
      Bytes inserted(1 + rng() % 500, static_cast<unsigned char>(rng()));
      made.new_bytes.insert(made.new_bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    }
    return made;
  }();
  return pair;
}

constexpr const char* kUserContent = "what the user had before the run\n";

struct CliScenario {
  std::string name;
  // The command line, given the scratch folder.
  std::function<std::vector<std::string>(const TempDir&)> args;
  std::string output_name;
  bool output_exists_before = true;  // else the output path must stay free
  // Words that standard error shows only after a success.
  std::vector<std::string> completion_words;
};

void prepare(const CliScenario& scenario, const TempDir& dir, const Bytes& patch) {
  write_file(dir.file("old.bin"), the_pair().old_bytes);
  write_file(dir.file("new.bin"), the_pair().new_bytes);
  if (!patch.empty()) write_file(dir.file("given.patch"), patch);
  if (scenario.output_exists_before && !std::filesystem::exists(dir.file(scenario.output_name))) {
    write_file(dir.file(scenario.output_name), std::string(kUserContent));
  }
}

// As the program's main does; `keep_console`: under the console already
// installed (a fake one) instead of the program's own.
[[noreturn]] void run_command(const std::vector<std::string>& args, bool keep_console) {
  std::string error;
  std::optional<CliOptions> options = cli_parse(args, error);
  if (!options) {
    std::fprintf(stderr, "usage error in the test: %s\n", error.c_str());
    std::_Exit(3);
  }
  if (!keep_console) process_setup();
  CliConsole console(options->quiet, false);
  if (!keep_console) console_install(&console);
  cli_run(*options, console);
}

// The command in this process, under a fake console, counting its file
// operations.
std::vector<int> count_calls(const CliScenario& scenario, const TempDir& dir, int& status) {
  FakeConsole fake;
  FaultInjector counter;
  try {
    run_command(scenario.args(dir), true);
  } catch (const ProcessEnded& end) {
    status = end.status;
  }
  OutputFile::discard_all_pending();
  std::vector<int> calls;
  for (int op = 0; op < kFileOpCount; ++op) calls.push_back(counter.calls(static_cast<FileOp>(op)));
  return calls;
}

struct Ending {
  int status = -1;
  std::string errors;
};

// The command as a process of its own, with the `nth` call of `op` failed.
Ending run_faulted(const CliScenario& scenario, const TempDir& dir, FileOp op, int nth) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    dup2(pipe_ends[1], STDERR_FILENO);
    static FaultInjector* injector = new FaultInjector(op, nth);
    (void)injector;
    run_command(scenario.args(dir), false);
  }
  close(pipe_ends[1]);
  Ending ending;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    ending.errors.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ending;
}

struct CliTally {
  int injected = 0;
  int failed_cleanly = 0;
  int completed_anyway = 0;
};

CliTally run_cli_with_faults(const CliScenario& scenario, const Bytes& patch) {
  CliTally tally;
  std::vector<int> calls;
  Bytes right_output;
  {
    TempDir dir;
    prepare(scenario, dir, patch);
    int status = -1;
    calls = count_calls(scenario, dir, status);
    EXPECT_EQ(status, 0) << scenario.name << ": the undisturbed run failed";
    right_output = read_file(dir.file(scenario.output_name));
  }
  std::vector<FileOp> ops = testing::output_ops();
  for (FileOp op : testing::input_ops()) ops.push_back(op);
  for (FileOp op : ops) {
    for (int nth : testing::calls_to_fail(calls[static_cast<std::size_t>(op)])) {
      TempDir dir;
      prepare(scenario, dir, patch);
      std::string output = dir.file(scenario.output_name);
      bool existed = std::filesystem::exists(output);
      Bytes before = existed ? read_file(output) : Bytes{};
      std::vector<std::string> entries = dir.entries();
      Ending ending = run_faulted(scenario, dir, op, nth);
      std::string where = scenario.name + ", " + testing::op_name(op) + " #" + std::to_string(nth) +
                          " failed; standard error:\n" + ending.errors;
      ++tally.injected;
      if (ending.status == 0 && (op == FileOp::read)) {
        ++tally.completed_anyway;
        EXPECT_EQ(read_file(output), right_output) << where;
        continue;
      }
      EXPECT_EQ(ending.status, 1) << where;
      EXPECT_FALSE(ending.errors.empty()) << where;
      for (const std::string& word : scenario.completion_words) {
        EXPECT_EQ(ending.errors.find(word), std::string::npos) << where;
      }
      EXPECT_EQ(dir.entries(), entries) << where;
      EXPECT_EQ(std::filesystem::exists(output), existed) << where;
      if (existed) {
        EXPECT_EQ(read_file(output), before) << where;
      }
      if (::testing::Test::HasFailure()) return tally;
      ++tally.failed_cleanly;
    }
  }
  return tally;
}

// A patch of the pair, made once by `quorvanta create --checksum`, so that
// the apply runs check the recorded CRC-32s too.
const Bytes& the_patch() {
  static const Bytes patch = [] {
    TempDir dir;
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("new.bin"), the_pair().new_bytes);
    FakeConsole fake;
    try {
      run_command({"create", "-q", "--checksum", dir.file("old.bin"), dir.file("new.bin"), dir.file("p")}, true);
    } catch (const ProcessEnded&) {
    }
    return read_file(dir.file("p"));
  }();
  return patch;
}

struct CliCase {
  const char* name;
  std::vector<std::string> options;
  bool apply;
  const char* output;
  bool exists;
};

class CliFaults : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliFaults, EveryFailedFileOperationEndsTheRunCleanly) {
  const CliCase& c = GetParam();
  CliScenario scenario;
  scenario.name = std::string("quorvanta ") + (c.apply ? "apply" : "create") + " " + c.name;
  scenario.output_name = c.output;
  scenario.output_exists_before = c.exists;
  scenario.completion_words = {"Created", "Rebuilt"};
  scenario.args = [c](const TempDir& dir) {
    std::vector<std::string> args{c.apply ? "apply" : "create"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir.file("old.bin"));
    args.push_back(c.apply ? dir.file(c.output) : dir.file("new.bin"));
    args.push_back(c.apply ? dir.file("given.patch") : dir.file(c.output));
    return args;
  };
  CliTally tally = run_cli_with_faults(scenario, c.apply ? the_patch() : Bytes{});
  std::cout << "[ faults ] " << scenario.name << ": " << tally.injected << " injected, " << tally.failed_cleanly
            << " ended cleanly with status 1, " << tally.completed_anyway
            << " completed with exactly the right output (the failed call changed nothing)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliFaults,
    ::testing::Values(CliCase{"ToANewPath", {}, false, "out.patch", false},
                      CliCase{"OverAnExistingFile", {"-f"}, false, "out.patch", true},
                      CliCase{"WithChecksums", {"-f", "--checksum"}, false, "out.patch", true},
                      CliCase{"WithoutVerifying", {"-f", "--no-verify"}, false, "out.patch", true},
                      CliCase{"ToANewPath", {}, true, "rebuilt.bin", false},
                      CliCase{"OverAnExistingFile", {"-f"}, true, "rebuilt.bin", true},
                      CliCase{"InPlace", {"-f"}, true, "old.bin", true}),
    [](const ::testing::TestParamInfo<CliCase>& command) {
      return std::string(command.param.apply ? "Apply" : "Create") + command.param.name;
    });

}  // namespace
}  // namespace quorvanta
