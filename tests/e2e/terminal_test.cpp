// The line chooser as a person at a bare terminal meets it: the program on a
// pseudo-terminal, without a display.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::program_path;
using testing::TempDir;

TEST(Terminal, TheLineChooserAsksWithTitleAndProposalAndEnterTakesTheProposal) {
  TempDir dir;
  std::string old_text(200, 'o');
  std::string new_text = "fresh start " + old_text;
  testing::write_file(dir.file("old.bin"), old_text);
  testing::write_file(dir.file("new.bin"), new_text);
  ChildOptions options;
  options.folder = dir.path().string();
  options.terminal = true;
  options.without_display = true;  // so the line chooser is the one used
  ChildProcess session({program_path("create.exe")}, options);

  ASSERT_TRUE(session.wait_for_output("Select Original-version File: ")) << session.output();
  // Ctrl-D at a terminal is a cancel, not the end of the run.
  session.send("\x04");
  ASSERT_TRUE(session.wait_for_output("Hit Enter to try again, or close window to exit")) << session.output();
  session.send("\n");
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
  session.send("\n");
  EXPECT_EQ(session.wait().exit_status(), 0) << session.output();

  testing::Bytes patch = testing::read_file(dir.file("Patch"));
  std::string tail = "Quorvanta|old.bin|new.bin|200|30   ";
  ASSERT_GE(patch.size(), tail.size());
  EXPECT_EQ(std::string(patch.end() - static_cast<long>(tail.size()), patch.end()), tail);
}

}  // namespace
}  // namespace quorvanta
