#include <gtest/gtest.h>

#include <string>

#include "cli/cli_console.h"

namespace quorvanta {
namespace {

struct Screen {
  std::string shown;
  CliConsole::Sink sink() {
    return [this](std::string_view text) { shown += text; };
  }
};

TEST(CliConsole, ProgressBar) {
  EXPECT_EQ(cli_progress_bar(0), "[                                        ]   0%");
  EXPECT_EQ(cli_progress_bar(42), "[################                        ]  42%");
  EXPECT_EQ(cli_progress_bar(100), "[########################################] 100%");
}

TEST(CliConsole, BarOnlyOnATerminalAndClearedBeforeTheNextMessage) {
  Screen terminal;
  CliConsole on_terminal(false, true, terminal.sink());
  on_terminal.progress(50);
  on_terminal.write("done\n");
  std::string blank = std::string("\r") + std::string(cli_progress_bar(0).size(), ' ') + "\r";
  EXPECT_EQ(terminal.shown, std::string("\r") + cli_progress_bar(50) + blank + "done\n");

  Screen piped;
  CliConsole on_pipe(false, false, piped.sink());
  on_pipe.progress(50);
  on_pipe.write("done\n");
  on_pipe.finish(0);
  EXPECT_EQ(piped.shown, "done\n");
}

TEST(CliConsole, QuietShowsOnlyWhyARunFailed) {
  Screen ok;
  CliConsole quiet_ok(true, true, ok.sink());
  quiet_ok.write("Building indexes...\n");
  quiet_ok.progress(10);
  quiet_ok.finish(0);
  EXPECT_EQ(ok.shown, "");

  Screen failed;
  CliConsole quiet_failed(true, true, failed.sink());
  quiet_failed.write("\nThis Patch was generated from...\n");
  quiet_failed.write("\n\"p\" is not a valid Quorvanta file.\n");
  EXPECT_EQ(quiet_failed.read_char(), -1);  // the wait at a failure does not wait
  quiet_failed.finish(1);
  EXPECT_EQ(failed.shown, "\"p\" is not a valid Quorvanta file.\n");
}

TEST(CliConsole, HushedWorkIsSilentUnlessItFails) {
  Screen screen;
  CliConsole console(false, false, screen.sink());
  console.set_hushed(true);
  console.write("chatter\n");
  console.set_hushed(false);
  console.write("shown\n");
  console.set_hushed(true);
  console.write("it broke\n");
  console.finish(1);
  EXPECT_EQ(screen.shown, "shown\nit broke\n");
}

}  // namespace
}  // namespace quorvanta
