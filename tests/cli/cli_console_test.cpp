/*
 * Checks what the console writes by giving it a sink that collects the text in a string, so no
 * real terminal is needed. Whether it is on a terminal is a constructor argument, which lets the
 * tests pair it freely with each verbosity. The bar's text is checked first, then when it is drawn
 * and wiped, then when summaries are wanted.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_console.h"

namespace quorvanta {
namespace {

// The sink holds a pointer to its Screen, so a Screen must outlive the console that writes to it
// and must not be moved meanwhile.
struct Screen {
  std::string shown;
  CliConsole::Sink sink() {
    return [this](std::string_view text) { shown += text; };
  }
};

TEST(CliConsole, ProgressBar) {
  EXPECT_EQ(cli_progress_bar(0), "[                                        ]   0%");
  // The bar is 40 cells wide and rounds down: 42% of 40 is 16.8, which shows 16 marks. The
  // percentage is padded, so the text has the same length at any value.
  EXPECT_EQ(cli_progress_bar(42), "[################                        ]  42%");
  EXPECT_EQ(cli_progress_bar(100), "[########################################] 100%");
}

TEST(CliConsole, BarOnlyOnATerminalUnlessQuietAndClearedBeforeTheNextMessage) {
  Screen terminal;
  CliConsole on_terminal(CliVerbosity::normal, true, terminal.sink());
  on_terminal.progress(50);
  on_terminal.write("done\n");
  // Because of that fixed length, the 0% bar gives the right number of spaces to wipe the 50% one.
  // The second carriage return puts the message at the start of the line.
  std::string blank = std::string("\r") + std::string(cli_progress_bar(0).size(), ' ') + "\r";
  EXPECT_EQ(terminal.shown, std::string("\r") + cli_progress_bar(50) + blank + "done\n");

  for (auto [verbosity, is_terminal] : {std::pair{CliVerbosity::normal, false}, std::pair{CliVerbosity::verbose, false},
                                        std::pair{CliVerbosity::quiet, true}}) {
    Screen screen;
    CliConsole console(verbosity, is_terminal, screen.sink());
    console.progress(50);
    console.write("an error\n");  // errors are always shown
    console.finish(1);
    EXPECT_EQ(screen.shown, "an error\n");
  }
}

// A script reading standard error sees nothing when a run works; a person
// at a terminal sees a summary; -v tells everything wherever it goes.
TEST(CliConsole, SummariesWhereSomeoneWatchesOrWithVerbose) {
  struct Case {
    CliVerbosity verbosity;
    bool terminal;
    bool summaries;
  };
  // The six rows pair each of the three verbosities with and without a terminal.
  const Case cases[] = {
      {CliVerbosity::normal, false, false}, {CliVerbosity::normal, true, true},   {CliVerbosity::quiet, true, false},
      {CliVerbosity::quiet, false, false},  {CliVerbosity::verbose, false, true}, {CliVerbosity::verbose, true, true},
  };
  for (const Case& c : cases) {
    CliConsole console(c.verbosity, c.terminal, [](std::string_view) {});
    EXPECT_EQ(console.summaries(), c.summaries) << static_cast<int>(c.verbosity) << " " << c.terminal;
  }
  EXPECT_EQ(CliConsole(CliVerbosity::quiet, true, {}).read_char(), -1);  // the wait at a failure does not wait
}

}  // namespace
}  // namespace quorvanta
