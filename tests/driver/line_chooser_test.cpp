#include <gtest/gtest.h>

#include "common/limits.h"
#include "driver/line_chooser.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::FakeConsole;
using testing::ProcessEnded;

struct Case {
  const char* what;
  bool terminal;
  std::string offered;
  std::string input;
  bool chosen;
  std::string path_after;
  std::string shown;  // what the chooser itself wrote
};

TEST(LineChooser, OneLinePerChoice) {
  const std::string longest(kMaxPathLength, 'p');
  const Case cases[] = {
      {"a path", false, "", "old.bin\n", true, "old.bin", ""},
      {"the raw line: cleaning comes later", false, "", "\"my file\"\r\n", true, "\"my file\"\r", ""},
      {"a line replaces the proposal", false, "Patch", "other\n", true, "other", ""},
      {"empty line takes the proposal", false, "Patch", "\n", true, "Patch", ""},
      {"empty line without a proposal", false, "", "\n", false, "", ""},
      {"the longest path", false, "", longest + "\n", true, longest, ""},
      {"one byte too long", false, "Patch", longest + "q\n", false, "Patch", ""},
      {"last line without a line feed", false, "", "last", true, "last", ""},
      {"terminal, proposal", true, "Patch", "\n", true, "Patch", "Select It [Patch]: "},
      {"terminal, no proposal", true, "", "typed\n", true, "typed", "Select It: "},
      {"terminal, Ctrl-D cancels", true, "Patch", "", false, "Patch", "Select It [Patch]: \n"},
      {"terminal, Ctrl-D after typing", true, "", "half", false, "", "Select It: \n"},
      {"terminal, hostile proposal shown harmless", true, "a\x1b]0;x\x07", "\n", true, "a\x1b]0;x\x07",
       "Select It [a?]0;x?]: "},
  };
  for (const Case& c : cases) {
    FakeConsole fake(c.input, c.terminal);
    LineChooser chooser;
    std::string path = c.offered;
    EXPECT_EQ(chooser.choose_open(path, "Select It"), c.chosen) << c.what;
    EXPECT_EQ(path, c.path_after) << c.what;
    EXPECT_EQ(fake.transcript(), c.shown) << c.what;
  }
}

TEST(LineChooser, TakesExactlyOneLineEachTime) {
  // A line too long is read to its end, so the next choice starts on the
  // next line; the character after a line is left for whoever reads next.
  FakeConsole fake(std::string(kMaxPathLength + 500, 'x') + "\nsecond\nthird\nE");
  LineChooser chooser;
  std::string path;
  EXPECT_FALSE(chooser.choose_save(path, "T"));
  EXPECT_TRUE(chooser.choose_save(path, "T"));
  EXPECT_EQ(path, "second");
  EXPECT_TRUE(chooser.choose_open(path, "T"));
  EXPECT_EQ(path, "third");
  EXPECT_EQ(console().read_char(), 'E');
}

TEST(LineChooser, AScriptThatRunsOutOfLinesEndsTheRun) {
  // Not a terminal: no later line can ever answer, so this is no cancel.
  for (const std::string& offered : {std::string(), std::string("Patch")}) {
    FakeConsole fake;
    LineChooser chooser;
    std::string path = offered;
    try {
      chooser.choose_open(path, "Select Patch File");
      FAIL() << "returned at the end of input";
    } catch (const ProcessEnded& end) {
      EXPECT_EQ(end.status, 1);
    }
    EXPECT_EQ(fake.messages(),
              (std::vector<std::string>{"Standard input ended before a file was chosen for \"Select Patch File\".\n"}));
  }
}

}  // namespace
}  // namespace quorvanta
