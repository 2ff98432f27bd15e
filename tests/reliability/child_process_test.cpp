// The promise the child-process runner makes to every test that starts a
// program: a child that hangs is killed at the deadline and the wait says
// so, instead of stalling the suite.
#include <gtest/gtest.h>

#include <csignal>

#include "support/child_process.h"

namespace quorvanta {
namespace {

using testing::ChildEnding;
using testing::ChildProcess;

TEST(ChildProcess, AChildThatHangsIsKilledAtTheDeadline) {
  const auto limit = std::chrono::milliseconds(200);
  ChildProcess child({"/bin/sleep", "60"});
  EXPECT_FALSE(child.wait_for_output("never shown", limit));
  ChildEnding ending = child.wait(limit);
  EXPECT_TRUE(ending.timed_out);
  EXPECT_EQ(ending.signal_number, SIGKILL);
  EXPECT_EQ(ending.exit_status(), -1);
}

}  // namespace
}  // namespace quorvanta
