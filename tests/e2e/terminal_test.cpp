// The line chooser as a person at a bare terminal meets it: the program on a
// pseudo-terminal, without a display.
#include <gtest/gtest.h>

#include "program_run.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::program_path;
using testing::TempDir;
using testing::TerminalSession;

TEST(Terminal, TheLineChooserAsksWithTitleAndProposalAndEnterTakesTheProposal) {
  TempDir dir;
  std::string old_text(200, 'o');
  std::string new_text = "fresh start " + old_text;
  testing::write_file(dir.file("old.bin"), old_text);
  testing::write_file(dir.file("new.bin"), new_text);
  TerminalSession session(program_path("create.exe"), dir.path().string());

  ASSERT_TRUE(session.wait_for("Select Original-version File: ")) << session.screen();
  // Ctrl-D at a terminal is a cancel, not the end of the run.
  session.type("\x04");
  ASSERT_TRUE(session.wait_for("Hit Enter to try again, or close window to exit")) << session.screen();
  session.type("\n");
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
  session.type("\n");
  EXPECT_EQ(session.finish(), 0) << session.screen();

  testing::Bytes patch = testing::read_file(dir.file("Patch"));
  std::string tail = "Quorvanta|old.bin|new.bin|200|30   ";
  ASSERT_GE(patch.size(), tail.size());
  EXPECT_EQ(std::string(patch.end() - static_cast<long>(tail.size()), patch.end()), tail);
}

}  // namespace
}  // namespace quorvanta
