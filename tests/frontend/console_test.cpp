/*
 * Checks the console functions against FakeConsole, which supplies the input characters and
 * records messages, hints, windows, reads and pauses in place of real ones. Each test builds the
 * fake first, calls the functions, then compares the record. Ending the process shows up as a
 * thrown ProcessEnded, so its status can be checked and the test run goes on. The Seat given to
 * the fake decides how closing and fatal errors are presented.
 */
#include <gtest/gtest.h>

#include "frontend/console.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::ConsoleEvent;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::Seat;

TEST(Report, ExpandsTheOneConversion) {
  FakeConsole fake;
  report("plain\n");
  report("base file: %s\n", "old.bin");
  report("no text: %s|\n");
  report("got %s", "100% sure");  // outside text is never read as a format
  report_int("\r%d%%", 57);
  // Escape and bell each become "?", and the two bytes c2 9b, one control character in UTF-8,
  // become a single "?".
  report("new file: %s\n", "\x1b]0;T\x07\xc2\x9bx");  // names reach the terminal without controls
  report_text("built whole\n");
  EXPECT_EQ(fake.messages(),
            (std::vector<std::string>{"plain\n", "base file: old.bin\n", "no text: |\n", "got 100% sure", "\r57%",
                                      "new file: ?]0;T??x\n", "built whole\n"}));
}

TEST(Fatal, ShowsItsMessageReadsOneCharacterAndEndsWithStatusOne) {
  // A null text must print as nothing between the quotes.
  for (const char* text : {static_cast<const char*>(nullptr), "p.bin"}) {
    FakeConsole fake("xy");
    try {
      fatal("\"%s\" is not a valid Quorvanta file.\n", text);
      FAIL() << "fatal returned";
    } catch (const ProcessEnded& end) {
      EXPECT_EQ(end.status, 1);
    }
    std::string expected = std::string("\"") + (text ? text : "") + "\" is not a valid Quorvanta file.\n";
    // Two characters are available but just one read may follow the message.
    EXPECT_EQ(fake.events(),
              (std::vector<ConsoleEvent>{{ConsoleEvent::message, expected, 0}, {ConsoleEvent::read, {}, 0}}));
  }
}

TEST(FinishProcess, EndsWithStatusZero) {
  FakeConsole fake;
  try {
    finish_process();
  } catch (const ProcessEnded& end) {
    EXPECT_EQ(end.status, 0);
  }
}

TEST(WaitForEnter, ConsumesExactlyOneCharacter) {
  // A letter and Enter: the first wait takes the letter, the second the line
  // end, without the user pressing anything more.
  FakeConsole fake("a\n");
  wait_for_enter();
  wait_for_enter();
  EXPECT_EQ(fake.reads(), 2);
  // Both characters are used up, so the next read reports the end of input as -1.
  EXPECT_EQ(console().read_char(), -1);
}

TEST(WaitToClose, EachSeatIsWaitedForInItsOwnWay) {
  const ConsoleEvent read{ConsoleEvent::read, {}, 0};
  // A script: one character, as ever.
  {
    FakeConsole fake("done\n");
    wait_to_close("\nPatching complete.\n", false);
    EXPECT_EQ(fake.events(), std::vector<ConsoleEvent>{read});
  }
  // A terminal: a hint, and the whole line typed.
  {
    FakeConsole fake("done\nnext", Seat::terminal);
    wait_to_close("\nPatching complete.\n", false);
    std::vector<ConsoleEvent> expected = {{ConsoleEvent::hint, "press Enter to close", 0}};
    // "done" and its line feed make five reads; the "n" of "next" must still be there afterwards.
    expected.insert(expected.end(), 5, read);
    EXPECT_EQ(fake.events(), expected);
    EXPECT_EQ(console().read_char(), 'n');
  }
  // A desktop: the message in a window, without its blank lines.
  for (bool failed : {false, true}) {
    FakeConsole fake({}, Seat::desktop);
    wait_to_close("\nPatching complete.\n", failed);
    // `failed` changes only the kind of window, not its text. One read still follows the window.
    std::string shown = std::string(failed ? "error: " : "information: ") + "Patching complete.";
    EXPECT_EQ(fake.events(), (std::vector<ConsoleEvent>{{ConsoleEvent::window, shown, 0}, read}));
  }
}

TEST(Fatal, OnADesktopTheMessageIsShownInAnErrorWindowToo) {
  FakeConsole fake({}, Seat::desktop);
  try {
    fatal("\"%s\" is not a valid Quorvanta file.\n", "p.bin");
    FAIL() << "fatal returned";
  } catch (const ProcessEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  // The order matters: the message goes out first with its line feed, then the window shows it
  // without one, and the read comes last.
  EXPECT_EQ(fake.events(),
            (std::vector<ConsoleEvent>{{ConsoleEvent::message, "\"p.bin\" is not a valid Quorvanta file.\n", 0},
                                       {ConsoleEvent::window, "error: \"p.bin\" is not a valid Quorvanta file.", 0},
                                       {ConsoleEvent::read, {}, 0}}));
}

TEST(PauseMs, IsRecordedNotSlept) {
  FakeConsole fake;
  pause_ms(2000);
  pause_ms(500);
  // 2000 and 500 add up in the fake, so the test itself takes no such time.
  EXPECT_EQ(fake.total_pause(), 2500u);
}

}  // namespace
}  // namespace quorvanta
