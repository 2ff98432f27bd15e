/*
 * Checks how a choice is read as one line of input. The path passed in holds the proposal and is
 * overwritten only when a line is accepted with something new in it. The fake console plays either
 * a terminal, where a prompt is shown and the line is tidied, or a script, where the line is taken
 * as it is and nothing is asked. Further tests let a line editor read in the console's place, try
 * the tidying alone, and let a script run out of input, which ends the run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include "common/limits.h"
#include "driver/line_chooser.h"
#include "driver/line_editor.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::FakeConsole;
using testing::ProcessEnded;

// The limit is spelled out here, while the test lines are sized from kMaxPathLength; the two have
// to agree.
const std::string kTooLong = "Sorry, that path is too long: a path holds at most 1023 bytes.\n";

// One choice: `offered` is the path going in and `path_after` the path coming out, which is
// checked after a refusal too. A cancel or a line too long must leave the proposal in place.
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
      {"terminal, the longest path", true, "", longest + "\n", true, longest, "Select It: "},
      {"terminal, one byte too long", true, "Patch", longest + "q\n", false, "Patch", "Select It [Patch]: " + kTooLong},
      {"terminal, hostile proposal shown harmless", true, "a\x1b]0;x\x07", "\n", true, "a\x1b]0;x\x07",
       "Select It [a?]0;x?]: "},
      {"terminal, a pasted path is tidied", true, "", "'my file.bin' \r\n", true, "my file.bin", "Select It: "},
      {"terminal, blanks alone take the proposal", true, "Patch", "  \n", true, "Patch", "Select It [Patch]: "},
      {"script, the line as it is", false, "", "'my file.bin' \n", true, "'my file.bin' ", ""},
  };
  for (const Case& c : cases) {
    FakeConsole fake(c.input, c.terminal);
    LineChooser chooser;
    std::string path = c.offered;
    EXPECT_EQ(chooser.choose_open(path, "Select It"), c.chosen) << c.what;
    EXPECT_EQ(path, c.path_after) << c.what;
    // For a script this is empty in every case, even for a line that is too long: only a terminal
    // gets the prompt and the complaint.
    EXPECT_EQ(fake.transcript(), c.shown) << c.what;
  }
}

TEST(LineChooser, TakesExactlyOneLineEachTime) {
  // A line too long is read to its end, so the next choice starts on the
  // next line; the character after a line is left for whoever reads next.
  FakeConsole fake(std::string(kMaxPathLength + 500, 'x') + "\nsecond\nthird\nE");
  LineChooser chooser;
  std::string path;
  // The line is 1023 + 500 bytes. If the rest of it stayed unread, the next choice would return
  // leftover x's instead of "second".
  EXPECT_FALSE(chooser.choose_save(path, "T"));
  EXPECT_TRUE(chooser.choose_save(path, "T"));
  EXPECT_EQ(path, "second");
  EXPECT_TRUE(chooser.choose_open(path, "T"));
  EXPECT_EQ(path, "third");
  EXPECT_EQ(console().read_char(), 'E');
}

// An editor that answers from a list and records the prompts it showed.
class FakeEditor final : public LineEditor {
 public:
  explicit FakeEditor(std::vector<std::optional<std::string>> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> read_line(const std::string& prompt) override {
    prompts.push_back(prompt);
    // at() throws when the chooser asks for more lines than the test supplied, so an extra read
    // fails the test. An empty optional plays Ctrl-D.
    return lines_.at(next_++);
  }
  std::vector<std::string> prompts;

 private:
  std::vector<std::optional<std::string>> lines_;
  std::size_t next_ = 0;
};

TEST(LineChooser, AtATerminalTheEditorReadsTheLine) {
  FakeConsole fake({}, true);
  FakeEditor editor({"\"quoted name.bin\"", std::nullopt, std::string(kMaxPathLength + 1, 'x'), ""});
  LineChooser chooser(&editor);
  std::string path = "Patch";
  EXPECT_TRUE(chooser.choose_save(path, "Save It"));
  EXPECT_EQ(path, "quoted name.bin");
  // The first choice replaced the proposal, so it is set again. The two refusals that follow must
  // leave it alone for the last Enter to take.
  path = "Patch";
  EXPECT_FALSE(chooser.choose_save(path, "Save It"));  // Ctrl-D
  EXPECT_FALSE(chooser.choose_save(path, "Save It"));  // too long
  EXPECT_TRUE(chooser.choose_save(path, "Save It"));   // Enter takes the proposal
  EXPECT_EQ(path, "Patch");
  EXPECT_EQ(editor.prompts, std::vector<std::string>(4, "Save It [Patch]: "));
  // The editor draws its own prompt; the chooser only ends the line after
  // a Ctrl-D, and says when a line is too long.
  EXPECT_EQ(fake.transcript(), "\n" + kTooLong);
  EXPECT_EQ(fake.reads(), 0);
}

TEST(TidyTypedPath, TakesAPathAsAShellWould) {
  // Trailing blanks go unless quoted or escaped, and paired quotes are removed. Inside double
  // quotes a backslash escapes a quote but stays before an ordinary letter; inside single quotes
  // it is plain text. In the escaped list below, 'it'\''s.bin' is a quoted piece, an escaped quote
  // and another quoted piece, which join to it's.bin.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.bin", "plain.bin"},
      {"with space.bin", "with space.bin"},
      {"'single quoted.bin'", "single quoted.bin"},
      {"\"double quoted.bin\"", "double quoted.bin"},
      {"'dropped.bin' ", "dropped.bin"},
      {"line end.bin\r", "line end.bin"},
      {"tabbed.bin\t \r", "tabbed.bin"},
      {"\"say \\\"hi\\\".bin\"", "say \"hi\".bin"},
      {"\"back\\slash\"", "back\\slash"},
      {"'no \\ escape'", "no \\ escape"},
      {"it's.bin", "it's.bin"},  // quotes that don't pair up: as typed
      {"\"open only.bin ", "\"open only.bin"},
      {"'~/quoted'", "~/quoted"},
      {"a~/b", "a~/b"},
      {"~user/x", "~user/x"},
      {"", ""},
      {"   ", ""},
  };
#ifndef _WIN32
  // Outside Windows, where a backslash is no folder separator, it escapes.
  const std::pair<std::string, std::string> escaped[] = {
      {"/a/b\\ c.bin", "/a/b c.bin"},
      {"escaped\\ \\(1\\).bin", "escaped (1).bin"},
      {"ends in an escaped blank\\ ", "ends in an escaped blank "},
      {"ends in a backslash\\\\ ", "ends in a backslash\\"},
      {"'it'\\''s.bin'", "it's.bin"},
  };
  cases.insert(cases.end(), std::begin(escaped), std::end(escaped));
#endif
  for (const auto& [typed, path] : cases) {
    EXPECT_EQ(tidy_typed_path(typed), path) << typed;
  }
  const char* home = std::getenv("HOME");
  // Without a HOME there is no expected folder to compare with, so these checks are skipped.
  if (home != nullptr && home[0] != '\0') {
    EXPECT_EQ(tidy_typed_path("~/in home.bin"), std::string(home) + "/in home.bin");
    EXPECT_EQ(tidy_typed_path("'~'/x"), "~/x");  // quoted: no home folder
  }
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
