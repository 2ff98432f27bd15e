// A real process interrupted while it writes an output: whatever ends it,
// the chosen path keeps what it held and no temporary file is left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

#include "child_process.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

constexpr const char* kMiB = "8";

std::string writer() { return testing::program_folder() + "output_writer"; }

struct Scratch {
  TempDir dir;
  std::string target = dir.file("target.bin");
  Scratch() { write_file(target, "what the user had"); }
  void expect_untouched() const {
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target.bin"});
    EXPECT_EQ(read_file(target), to_bytes("what the user had"));
  }
};

std::vector<std::string> writer_args(const Scratch& scratch, const char* stop, bool named) {
  std::vector<std::string> args{writer(), scratch.target, kMiB, stop};
  if (named) args.push_back("named");
  return args;
}

struct InterruptCase {
  int signal_number;
  const char* stop;
  bool named;
};

void PrintTo(const InterruptCase& c, std::ostream* out) {
  *out << sigabbrev_np(c.signal_number) << " at " << c.stop << (c.named ? ", named" : ", unnamed");
}

std::string case_name(const ::testing::TestParamInfo<InterruptCase>& info) {
  return std::string(sigabbrev_np(info.param.signal_number)) + "_at_" + info.param.stop +
         (info.param.named ? "_named" : "_unnamed");
}

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, EndsByTheSignalAndLeavesNothing) {
  const InterruptCase& c = GetParam();
  Scratch scratch;
  ChildProcess child(writer_args(scratch, c.stop, c.named));
  ASSERT_TRUE(child.wait_for_output("ready"));
  child.signal(c.signal_number);
  ChildProcess::Ending ending = child.wait();
  EXPECT_EQ(ending.signal_number, c.signal_number) << child.errors();
  scratch.expect_untouched();
}

std::vector<InterruptCase> interrupt_cases() {
  std::vector<InterruptCase> cases;
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    for (const char* stop : {"write", "rename"}) {
      for (bool named : {false, true}) cases.push_back({signal_number, stop, named});
    }
  }
  // Nothing can catch SIGKILL: only a temporary file without a name is gone
  // with the process. Once it is named, just before its rename, a kill
  // leaves it, as it would leave any program's file.
  cases.push_back({SIGKILL, "write", false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(interrupt_cases()), case_name);

TEST(Interrupted, AConsoleThatWentAwayEndsTheRunCleanly) {
  for (bool named : {false, true}) {
    Scratch scratch;
    ChildProcess child(writer_args(scratch, "rename", named));
    ASSERT_TRUE(child.wait_for_output("ready"));
    child.close_error_reader();
    child.send("x");  // its next message meets the broken pipe
    EXPECT_EQ(child.wait().signal_number, SIGPIPE);
    scratch.expect_untouched();
  }
}

TEST(Interrupted, ClosingTheTerminalEndsTheRunCleanly) {
  for (const char* stop : {"write", "rename"}) {
    Scratch scratch;
    ChildOptions options;
    options.terminal = true;
    ChildProcess child(writer_args(scratch, stop, true), options);
    ASSERT_TRUE(child.wait_for_output("ready"));
    child.close_input();
    EXPECT_EQ(child.wait().signal_number, SIGHUP) << stop;
    scratch.expect_untouched();
  }
}

TEST(Interrupted, AHangupIgnoredFromTheStartStaysIgnored) {
  Scratch scratch;
  ChildOptions options;
  options.ignore_hangup = true;
  ChildProcess child(writer_args(scratch, "write", false), options);
  ASSERT_TRUE(child.wait_for_output("ready"));
  child.signal(SIGHUP);
  child.send("x");
  ChildProcess::Ending ending = child.wait();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0) << child.errors();
  EXPECT_EQ(scratch.dir.entries(), std::vector<std::string>{"target.bin"});
  EXPECT_EQ(read_file(scratch.target).size(), 8u * 1024 * 1024);
}

TEST(FileSizeLimit, AWritePastItFailsThroughFatalInsteadOfKillingTheRun) {
  for (bool named : {false, true}) {
    Scratch scratch;
    ChildOptions options;
    options.file_size_limit = 1024 * 1024;
    ChildProcess child(writer_args(scratch, "none", named), options);
    child.close_input();
    ChildProcess::Ending ending = child.wait();
    EXPECT_TRUE(ending.exited) << "signal " << ending.signal_number;
    EXPECT_EQ(ending.status, 1);
    EXPECT_NE(child.errors().find("Can't write \"" + scratch.target + "\""), std::string::npos) << child.errors();
    scratch.expect_untouched();
  }
}

}  // namespace
}  // namespace quorvanta
