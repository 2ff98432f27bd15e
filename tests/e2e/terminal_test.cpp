// The interactive programs as a person at a bare terminal meets them: the
// program on a pseudo-terminal, without a display, so the line chooser with
// its line editor picks every file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::program_path;
using testing::TempDir;

// A program on a pseudo-terminal of an xterm, without a display, so the
// line chooser with its line editor picks every file; `environment` is
// added to its own.
ChildOptions at_terminal(const TempDir& dir, std::vector<std::string> environment = {}) {
  ChildOptions options;
  options.folder = dir.path().string();
  options.terminal = true;
  options.without_display = true;
  options.environment = std::move(environment);
  options.environment.push_back("TERM=xterm");
  return options;
}

// An old file and a new file made of it, so that create has a patch to make.
void write_pair(const std::string& old_path, const std::string& new_path) {
  std::string old_text(200, 'o');
  testing::write_file(old_path, old_text);
  testing::write_file(new_path, "fresh start " + old_text);
}

// The trailer a patch of `old_name` and `new_name` (the pair above) ends with.
std::string trailer_of(const std::string& old_name, const std::string& new_name) {
  std::string text = "Quorvanta|" + old_name + "|" + new_name + "|200|";
  std::string length = std::to_string(text.size());
  return text + length + std::string(5 - length.size(), ' ');
}

std::string tail_of(const std::string& path, std::size_t size) {
  testing::Bytes bytes = testing::read_file(path);
  if (bytes.size() < size) return {};
  return std::string(bytes.end() - static_cast<long>(size), bytes.end());
}

TEST(Terminal, WaitsSayWhatTheyWaitForAndTakeTheWholeLineTyped) {
  TempDir dir;
  write_pair(dir.file("old.bin"), dir.file("new.bin"));
  ChildProcess session({program_path("create.exe")}, at_terminal(dir));

  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  // Ctrl-D at a terminal is a cancel, not the end of the run; only Ctrl-C
  // ends it, and the hint says so.
  session.send("\x04");
  ASSERT_TRUE(session.wait_for_output("press Enter to try again, or Ctrl-C to quit")) << session.output();
  // A word typed before Enter is part of the key press: nothing of it may
  // reach the next question.
  session.send("Patch\n");
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("old.bin\n");
  ASSERT_TRUE(session.wait_for_output("base file: old.bin")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select New-version File: ")) << session.output();
  session.send("\"new.bin\"\n");
  ASSERT_TRUE(session.wait_for_output("new file: new.bin")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select Patch File to Create [Patch]: ")) << session.output();
  session.send("\n");
  ASSERT_TRUE(session.wait_for_output("patch file: Patch")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Patch Creation Complete")) << session.output();
  ASSERT_TRUE(session.wait_for_output("press Enter to close")) << session.output();
  session.send("done\n");
  EXPECT_EQ(session.wait().exit_status(), 0) << session.output();
  EXPECT_EQ(session.output().find("[atch]"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("Sorry"), std::string::npos) << session.output();
  EXPECT_EQ(tail_of(dir.file("Patch"), 35), "Quorvanta|old.bin|new.bin|200|30   ");
}

TEST(Terminal, CtrlCEndsTheRunAsTheHintSays) {
  TempDir dir;
  ChildProcess session({program_path("apply.exe")}, at_terminal(dir));
  ASSERT_TRUE(session.wait_for_output("Select Patch File: ")) << session.output();
  session.send("\x04");
  ASSERT_TRUE(session.wait_for_output("press Enter to try again, or Ctrl-C to quit")) << session.output();
  session.send("\x03");
  EXPECT_EQ(session.wait().signal_number, SIGINT) << session.output();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(Terminal, PathsTypedOrPastedAsAShellWouldTakeThem) {
  TempDir dir;
  TempDir home;
  write_pair(dir.file("my old file.bin"), dir.file("my new file.bin"));
  std::filesystem::create_directory(dir.file("a folder"));
  ChildProcess session({program_path("create.exe")}, at_terminal(dir, {"HOME=" + home.path().string()}));

  // A name that can't be opened says why.
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("missing.bin\n");
  ASSERT_TRUE(session.wait_for_output("Sorry, can't open that file (no such file).  Try again...")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select Original-version File [missing.bin]: ")) << session.output();
  // The path that failed is proposed again; a line typed replaces it.
  session.send("'a folder'\n");
  ASSERT_TRUE(session.wait_for_output("Sorry, can't open that file (it is a folder).  Try again..."))
      << session.output();
  // Dropped from a file manager: quoted, with a blank after it.
  session.send("'my old file.bin' \n");
  ASSERT_TRUE(session.wait_for_output("base file: my old file.bin\r\n")) << session.output();
  // Escaped as a shell's completion writes it.
  ASSERT_TRUE(session.wait_for_output("Select New-version File: ")) << session.output();
  session.send("my\\ new\\ file.bin\n");
  ASSERT_TRUE(session.wait_for_output("new file: my new file.bin\r\n")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select Patch File to Create [Patch]: ")) << session.output();
  session.send("~/out.patch\n");
  ASSERT_TRUE(session.wait_for_output("patch file: " + home.file("out.patch"))) << session.output();
  ASSERT_TRUE(session.wait_for_output("press Enter to close")) << session.output();
  session.send("\n");
  EXPECT_EQ(session.wait().exit_status(), 0) << session.output();
  std::string trailer = "Quorvanta|my old file.bin|my new file.bin|200|46   ";
  EXPECT_EQ(tail_of(home.file("out.patch"), trailer.size()), trailer);
}

TEST(Terminal, APermissionProblemIsNamed) {
  TempDir dir;
  write_pair(dir.file("old.bin"), dir.file("new.bin"));
  std::filesystem::permissions(dir.file("old.bin"), std::filesystem::perms::none);
  // Run as nobody when the tests run as root, whom no permission stops.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  ChildOptions options = at_terminal(dir);
  options.unprivileged = true;
  ChildProcess session({program_path("create.exe")}, options);
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("old.bin\n");
  ASSERT_TRUE(session.wait_for_output("Sorry, can't open that file (permission denied).  Try again..."))
      << session.output();
}

TEST(Terminal, TabCompletesAUniqueFileName) {
  TempDir dir;
  write_pair(dir.file("only one.bin"), dir.file("new.bin"));
  ChildProcess session({program_path("create.exe")}, at_terminal(dir));
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("onl\t");
  ASSERT_TRUE(session.wait_for_output("one.bin")) << session.output();
  session.send("\n");
  ASSERT_TRUE(session.wait_for_output("base file: only one.bin\r\n")) << session.output();
  // The line typed before is in the history: the Up key brings it back.
  ASSERT_TRUE(session.wait_for_output("Select New-version File: ")) << session.output();
  session.send("\x1b[A\n");
  ASSERT_TRUE(session.wait_for_output("new file: only one.bin\r\n")) << session.output();
}

// The environments a terminal comes with: a UTF-8 locale, the C locale by
// both its names, a language alone, none at all, one that is not installed.
struct LocaleCase {
  const char* name;
  std::vector<std::string> environment;
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.name; }

class TerminalInEveryLocale : public ::testing::TestWithParam<LocaleCase> {};

// Whatever the locale, the bytes typed are the path used: a name in UTF-8
// completed by Tab, one that is no UTF-8 at all typed byte for byte, and a
// new one in UTF-8 written.
TEST_P(TerminalInEveryLocale, TheBytesTypedAreThePathUsed) {
  TempDir dir;
  write_pair(dir.file("caf\xc3\xa9-old.bin"), dir.file("n\xe9w.bin"));
  ChildProcess session({program_path("create.exe")}, at_terminal(dir, GetParam().environment));
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("caf\t\n");
  ASSERT_TRUE(session.wait_for_output("base file: caf\xc3\xa9-old.bin\r\n")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select New-version File: ")) << session.output();
  session.send("n\xe9w.bin\n");
  ASSERT_TRUE(session.wait_for_output("new file: n?w.bin\r\n")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select Patch File to Create [Patch]: ")) << session.output();
  session.send("r\xc3\xa9sum\xc3\xa9.patch\n");
  ASSERT_TRUE(session.wait_for_output("patch file: r\xc3\xa9sum\xc3\xa9.patch\r\n")) << session.output();
  ASSERT_TRUE(session.wait_for_output("press Enter to close")) << session.output();
  session.send("\n");
  EXPECT_EQ(session.wait().exit_status(), 0) << session.output();
  const std::string trailer = trailer_of("caf\xc3\xa9-old.bin", "n\xe9w.bin");
  EXPECT_EQ(tail_of(dir.file("r\xc3\xa9sum\xc3\xa9.patch"), trailer.size()), trailer);
}

INSTANTIATE_TEST_SUITE_P(Locales, TerminalInEveryLocale,
                         ::testing::Values(LocaleCase{"Utf8", {"LC_ALL=C.UTF-8"}}, LocaleCase{"C", {"LC_ALL=C"}},
                                           LocaleCase{"Posix", {"LC_ALL=POSIX"}},
                                           LocaleCase{"LanguageAlone", {"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}},
                                           LocaleCase{"NoneSet", {"LC_ALL=", "LC_CTYPE=", "LANG="}},
                                           LocaleCase{"NotInstalled", {"LC_ALL=xx_XX.UTF-8"}}),
                         [](const ::testing::TestParamInfo<LocaleCase>& param) {
                           return std::string(param.param.name);
                         });

// Tab Tab lists names as every message shows them, so a name can't clear
// the screen or retitle the window; Tab on a folder ends it with "/", so
// completion goes on inside it.
TEST(Terminal, CompletionListsNamesHarmlesslyAndGoesOnIntoFolders) {
  TempDir dir;
  testing::write_file(dir.file("\x1b[2J-screen.bin"), "");
  testing::write_file(dir.file("\x1b]0;TITLE\x07-title.bin"), "");
  std::filesystem::create_directory(dir.file("sub"));
  write_pair(dir.file("sub/inner.bin"), dir.file("new.bin"));
  ChildProcess session({program_path("create.exe")}, at_terminal(dir));
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("\t\t");
  ASSERT_TRUE(session.wait_for_output("?]0;TITLE?-title.bin")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  session.send("su\tin\t\n");
  ASSERT_TRUE(session.wait_for_output("base file: sub/inner.bin\r\n")) << session.output();
  EXPECT_NE(session.output().find("?[2J-screen.bin"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("\x1b[2J"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("\x1b]0;"), std::string::npos) << session.output();
}

// A line pasted that no path field holds is said to be too long as soon as
// it is, whatever its length, and the rest of it is never echoed.
TEST(Terminal, APathTooLongIsSaidToBeAtOnce) {
  TempDir dir;
  write_pair(dir.file("old.bin"), dir.file("new.bin"));
  ChildProcess session({program_path("create.exe")}, at_terminal(dir));
  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  for (std::size_t length : {1024u, 5000u, 100000u}) {
    session.send(std::string(length, 'x') + "\n");
    ASSERT_TRUE(session.wait_for_output("Sorry, that path is too long: a path holds at most 1023 bytes.")) << length;
    ASSERT_TRUE(session.wait_for_output("press Enter to try again")) << length;
    session.send("\n");
    ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << length;
  }
  // The longest path is a path like any other (here of a file not there).
  std::string longest;
  for (int i = 0; i < 500; ++i) longest += "./";
  longest += std::string(1023 - longest.size(), 'm');
  session.send(longest + "\n");
  ASSERT_TRUE(session.wait_for_output("Sorry, can't open that file (no such file).")) << session.output();
  ASSERT_TRUE(session.wait_for_output("Select Original-version File [")) << session.output();
  session.send("old.bin\n");
  ASSERT_TRUE(session.wait_for_output("base file: old.bin\r\n")) << session.output();
  EXPECT_LT(session.output().size(), 20000u);
}

}  // namespace
}  // namespace quorvanta
