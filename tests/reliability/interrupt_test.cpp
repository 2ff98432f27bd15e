// A real process interrupted while it writes an output: whatever ends it,
// the chosen path keeps what it held and no temporary file is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/child_process.h"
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

std::string writer() { return testing::program_path("output_writer"); }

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

// Where temporary files have names, a run killed outright leaves its own
// beside the target; the next run into the folder removes it, and every
// other run's file it can't prove dead: one still being written, or one
// that is not a temporary file of the tool at all.
TEST(Leftovers, ALaterRunRemovesWhatKilledRunsLeftAndNothingElse) {
  Scratch scratch;
  // Killed again and again: each run removes the file of the one before, so
  // one is left at most, never one per kill.
  std::string left_before;
  for (int kill = 0; kill < 3; ++kill) {
    ChildProcess killed(writer_args(scratch, "write", true));
    ASSERT_TRUE(killed.wait_for_output("ready"));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait().signal_number, SIGKILL);
    const std::vector<std::string> left = scratch.dir.entries();
    ASSERT_EQ(left.size(), 2u) << kill;
    ASSERT_TRUE(left.front().starts_with(".target.bin.qvtmp-")) << left.front();
    EXPECT_NE(left.front(), left_before);
    left_before = left.front();
  }
  const std::vector<std::string> lookalikes = {"target.bin.qvtmp-abcdef", ".target.bin.qvtmp-abcde",
                                               ".target.bin.qvtmp-abc-ef", ".qvtmp-abcdef"};
  for (const std::string& name : lookalikes) write_file(scratch.dir.file(name), "not ours");

  const std::string other = scratch.dir.file("other.bin");
  ChildProcess alive({writer(), other, kMiB, "write", "named"});
  ASSERT_TRUE(alive.wait_for_output("ready"));
  const std::vector<std::string> with_alive = scratch.dir.entries();

  ChildProcess later(writer_args(scratch, "none", true));
  EXPECT_EQ(later.wait().exit_status(), 0) << later.errors();
  std::vector<std::string> expected = lookalikes;
  expected.push_back("target.bin");
  for (const std::string& name : with_alive) {
    if (name.starts_with(".other.bin.qvtmp-")) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scratch.dir.entries(), expected);
  EXPECT_EQ(expected.size(), lookalikes.size() + 2);

  // The run still going finishes as if nothing had happened.
  alive.send("x");
  EXPECT_EQ(alive.wait().exit_status(), 0) << alive.errors();
  EXPECT_EQ(read_file(other).size(), 8u * 1024 * 1024);
}

// Bytes the process has written so far, from /proc; 0 when it has ended.
unsigned long long bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// The real program, killed while it writes a large output: a 512 MiB file
// rebuilt from a patch of one copy record.
TEST(Interrupted, TheRealProgramKilledMidWriteLeavesNothing) {
  constexpr std::uint32_t kSize = 512u << 20;
  for (int signal_number : {SIGKILL, SIGTERM}) {
    Scratch scratch;
    std::string old_path = scratch.dir.file("old.bin");
    write_file(old_path, "");
    std::filesystem::resize_file(old_path, kSize);
    std::string trailer = "Quorvanta|old.bin|target.bin|" + std::to_string(kSize) + "|";
    std::string patch = std::string("\x01\x00\x00\x00\x00", 5);
    for (int i = 0; i < 4; ++i) patch += static_cast<char>((kSize >> (8 * i)) & 0xFF);
    char length_field[8];
    std::snprintf(length_field, sizeof length_field, "%-5zu", trailer.size());
    write_file(scratch.dir.file("big.patch"), patch + trailer + length_field);
    std::vector<std::string> before = scratch.dir.entries();

    ChildProcess child({testing::program_path("quorvanta"), "apply", "-q", "-f", old_path, scratch.target,
                        scratch.dir.file("big.patch")});
    // Mid-write: once 64 MiB are out (the output has no name to look for).
    while (bytes_written(child.pid()) < (64u << 20)) {
      ASSERT_FALSE(child.has_ended()) << "the program ended before it could be interrupted: " << child.errors();
    }
    child.signal(signal_number);
    EXPECT_EQ(child.wait().signal_number, signal_number) << child.errors();
    EXPECT_EQ(scratch.dir.entries(), before);
    EXPECT_EQ(read_file(scratch.target), to_bytes("what the user had"));
  }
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
