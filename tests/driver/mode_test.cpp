/*
 * Checks that the program's name picks the mode, with apply as the answer for whatever doesn't
 * match, and that each mode has its banner.
 */
#include <gtest/gtest.h>

#include "driver/mode.h"

namespace quorvanta {
namespace {

TEST(SelectMode, ByTheLastTenBytesOfTheProgramName) {
  // Of the spellings tried, just three select create, so case is not simply ignored: CrEaTe.exe
  // applies. "reate.exe" has nine bytes, one too few.
  const std::pair<const char*, Mode> cases[] = {
      {"", Mode::apply},
      {"reate.exe", Mode::apply},
      {"create.exe", Mode::create},
      {"Create.exe", Mode::create},
      {"CREATE.EXE", Mode::create},
      {"create.EXE", Mode::apply},
      {"CrEaTe.exe", Mode::apply},
      {"C:\\Tools\\MyCreate.exe", Mode::create},
      {"./build/bin/create.exe", Mode::create},
      {"apply.exe", Mode::apply},
      {"create.exe.bak", Mode::apply},
      {"quorvanta-create", Mode::apply},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(select_mode(name), mode) << name;
}

TEST(ModeBanner, OnePerMode) {
  EXPECT_STREQ(mode_banner(Mode::create), "Quorvanta - This will CREATE a patch...\n\n");
  EXPECT_STREQ(mode_banner(Mode::apply), "Quorvanta - This will APPLY a patch...\n\n");
}

}  // namespace
}  // namespace quorvanta
