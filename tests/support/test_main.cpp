// The main of every test program: GoogleTest's, in a process set up as the
// programs set up theirs where it matters to what is tested (input files
// are mapped under the guard against files cut short).
#include <gtest/gtest.h>

#include "platform/mapping.h"

int main(int argc, char** argv) {
  quorvanta::platform::mapping_guard_install();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
