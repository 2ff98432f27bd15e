// The interactive programs as a person at a bare terminal meets them: the
// program on a pseudo-terminal, without a display, so the line chooser with
// its line editor picks every file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "program_run.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::program_path;
using testing::TempDir;
using testing::TerminalSession;

// An old file and a new file made of it, so that create has a patch to make.
void write_pair(const std::string& old_path, const std::string& new_path) {
  std::string old_text(200, 'o');
  testing::write_file(old_path, old_text);
  testing::write_file(new_path, "fresh start " + old_text);
}

std::string tail_of(const std::string& path, std::size_t size) {
  testing::Bytes bytes = testing::read_file(path);
  if (bytes.size() < size) return {};
  return std::string(bytes.end() - static_cast<long>(size), bytes.end());
}

TEST(Terminal, WaitsSayWhatTheyWaitForAndTakeTheWholeLineTyped) {
  TempDir dir;
  write_pair(dir.file("old.bin"), dir.file("new.bin"));
  TerminalSession session(program_path("create.exe"), dir.path().string());

  ASSERT_TRUE(session.wait_for("Select Original-version File: ")) << session.screen();
  // Ctrl-D at a terminal is a cancel, not the end of the run; only Ctrl-C
  // ends it, and the hint says so.
  session.type("\x04");
  ASSERT_TRUE(session.wait_for("press Enter to try again, or Ctrl-C to quit")) << session.screen();
  // A word typed before Enter is part of the key press: nothing of it may
  // reach the next question.
  session.type("Patch\n");
  ASSERT_TRUE(session.wait_for("Select Original-version File: ")) << session.screen();
  session.type("old.bin\n");
  ASSERT_TRUE(session.wait_for("base file: old.bin")) << session.screen();
  ASSERT_TRUE(session.wait_for("Select New-version File: ")) << session.screen();
  session.type("\"new.bin\"\n");
  ASSERT_TRUE(session.wait_for("new file: new.bin")) << session.screen();
  ASSERT_TRUE(session.wait_for("Select Patch File to Create [Patch]: ")) << session.screen();
  session.type("\n");
  ASSERT_TRUE(session.wait_for("patch file: Patch")) << session.screen();
  ASSERT_TRUE(session.wait_for("Patch Creation Complete")) << session.screen();
  ASSERT_TRUE(session.wait_for("press Enter to close")) << session.screen();
  session.type("done\n");
  EXPECT_EQ(session.finish(), 0) << session.screen();
  EXPECT_EQ(session.screen().find("[atch]"), std::string::npos) << session.screen();
  EXPECT_EQ(session.screen().find("Sorry"), std::string::npos) << session.screen();
  EXPECT_EQ(tail_of(dir.file("Patch"), 35), "Quorvanta|old.bin|new.bin|200|30   ");
}

TEST(Terminal, CtrlCEndsTheRunAsTheHintSays) {
  TempDir dir;
  TerminalSession session(program_path("apply.exe"), dir.path().string());
  ASSERT_TRUE(session.wait_for("Select Patch File: ")) << session.screen();
  session.type("\x04");
  ASSERT_TRUE(session.wait_for("press Enter to try again, or Ctrl-C to quit")) << session.screen();
  session.type("\x03");
  session.finish();
  EXPECT_EQ(session.end_signal(), SIGINT) << session.screen();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(Terminal, PathsTypedOrPastedAsAShellWouldTakeThem) {
  TempDir dir;
  TempDir home;
  write_pair(dir.file("my old file.bin"), dir.file("my new file.bin"));
  std::filesystem::create_directory(dir.file("a folder"));
  TerminalSession session(program_path("create.exe"), dir.path().string(), {"HOME=" + home.path().string()});

  // A name that can't be opened says why.
  ASSERT_TRUE(session.wait_for("Select Original-version File: ")) << session.screen();
  session.type("missing.bin\n");
  ASSERT_TRUE(session.wait_for("Sorry, can't open that file (no such file).  Try again...")) << session.screen();
  ASSERT_TRUE(session.wait_for("Select Original-version File [missing.bin]: ")) << session.screen();
  // The path that failed is proposed again; a line typed replaces it.
  session.type("'a folder'\n");
  ASSERT_TRUE(session.wait_for("Sorry, can't open that file (it is a folder).  Try again...")) << session.screen();
  // Dropped from a file manager: quoted, with a blank after it.
  session.type("'my old file.bin' \n");
  ASSERT_TRUE(session.wait_for("base file: my old file.bin\r\n")) << session.screen();
  // Escaped as a shell's completion writes it.
  ASSERT_TRUE(session.wait_for("Select New-version File: ")) << session.screen();
  session.type("my\\ new\\ file.bin\n");
  ASSERT_TRUE(session.wait_for("new file: my new file.bin\r\n")) << session.screen();
  ASSERT_TRUE(session.wait_for("Select Patch File to Create [Patch]: ")) << session.screen();
  session.type("~/out.patch\n");
  ASSERT_TRUE(session.wait_for("patch file: " + home.file("out.patch"))) << session.screen();
  ASSERT_TRUE(session.wait_for("press Enter to close")) << session.screen();
  session.type("\n");
  EXPECT_EQ(session.finish(), 0) << session.screen();
  std::string trailer = "Quorvanta|my old file.bin|my new file.bin|200|46   ";
  EXPECT_EQ(tail_of(home.file("out.patch"), trailer.size()), trailer);
}

TEST(Terminal, TabCompletesAUniqueFileName) {
  TempDir dir;
  write_pair(dir.file("only one.bin"), dir.file("new.bin"));
  TerminalSession session(program_path("create.exe"), dir.path().string());
  ASSERT_TRUE(session.wait_for("Select Original-version File: ")) << session.screen();
  session.type("onl\t");
  ASSERT_TRUE(session.wait_for("one.bin")) << session.screen();
  session.type("\n");
  ASSERT_TRUE(session.wait_for("base file: only one.bin\r\n")) << session.screen();
  // The line typed before is in the history: the Up key brings it back.
  ASSERT_TRUE(session.wait_for("Select New-version File: ")) << session.screen();
  session.type("\x1b[A\n");
  ASSERT_TRUE(session.wait_for("new file: only one.bin\r\n")) << session.screen();
}

}  // namespace
}  // namespace quorvanta
