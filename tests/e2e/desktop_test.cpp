// The interactive programs started as a desktop launcher or a file manager
// starts them: standard input from /dev/null, a display, and zenity on PATH.
// Here zenity is a stand-in script that answers the file dialogs from a list
// and records every dialog and window it was asked for, so the whole run is
// checked without a display (tests/suites/30-gui.sh runs the real one).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::ChildOptions;
using testing::program_path;
using testing::ProgramRun;
using testing::TempDir;

// The text split at its line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `program` started in `folder` as a desktop launcher starts it: standard
// input from /dev/null, `environment` added to its own.
ProgramRun run_from_desktop(const std::string& program, const std::string& folder,
                            std::vector<std::string> environment) {
  ChildOptions options;
  options.folder = folder;
  options.input_from_null = true;
  options.environment = std::move(environment);
  return testing::run_program({program}, {}, options);
}

class Desktop : public ::testing::Test {
 protected:
  // The stand-in: each call appends its arguments, one a line, and "--" to
  // the log. A file dialog takes the next answer ("CANCEL": Cancel); a
  // question takes the next of `replies` (yes: Try again) and every other
  // window is closed with OK, except that with `hold_` there an information
  // window writes its pid to `held_` and stays open.
  void install_zenity(const std::vector<std::string>& answers, const std::string& replies = "") {
    std::string list;
    for (const std::string& answer : answers) list += answer + "\n";
    testing::write_file(answers_, list);
    testing::write_file(replies_, replies);
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log_ + "'\necho -- >> '" +
                         log_ +
                         "'\n"
                         "case \"$1\" in\n"
                         "--file-selection)\n"
                         "  answer=$(head -n 1 '" +
                         answers_ + "'); sed -i 1d '" + answers_ +
                         "'\n"
                         "  [ \"$answer\" = CANCEL ] && exit 1\n"
                         "  printf '%s\\n' \"$answer\"; exit 0;;\n"
                         "--question)\n"
                         "  reply=$(head -n 1 '" +
                         replies_ + "'); sed -i 1d '" + replies_ +
                         "'\n"
                         "  [ \"$reply\" = no ] && exit 1; exit 0;;\n"
                         "--info)\n"
                         "  [ -e '" +
                         hold_ + "' ] && { echo $$ > '" + held_ +
                         "'; exec sleep 60; }; exit 0;;\n"
                         "esac\nexit 0\n";
    testing::write_file(bin_.file("zenity"), script);
    std::filesystem::permissions(bin_.file("zenity"), std::filesystem::perms::owner_all);
  }

  ProgramRun run(const std::string& program) {
    return run_from_desktop(program_path(program), work_.path().string(),
                            {"DISPLAY=:99", "PATH=" + bin_.path().string() + ":/usr/bin:/bin"});
  }

  // The calls made of zenity, each as its arguments joined by blanks.
  std::vector<std::string> zenity_calls() {
    std::vector<std::string> calls(1);
    testing::Bytes bytes = testing::read_file(log_);
    for (const std::string& line : lines_of(std::string(bytes.begin(), bytes.end()))) {
      if (line == "--") {
        calls.emplace_back();
      } else {
        calls.back() += (calls.back().empty() ? "" : " ") + line;
      }
    }
    calls.pop_back();
    return calls;
  }

  TempDir bin_;
  TempDir files_;
  TempDir work_;
  std::string log_ = files_.file("log");
  std::string answers_ = files_.file("answers");
  std::string replies_ = files_.file("replies");
  std::string hold_ = files_.file("hold");
  std::string held_ = files_.file("held");
};

// A patch of old.bin, which it writes, to new.bin in `folder`: the literal
// "HEAD", then a copy of the old file's first 16 bytes.
void make_patch(const std::string& folder) {
  testing::write_file(folder + "/old.bin", "0123456789abcdefghij");
  const std::string trailer = "Quorvanta|old.bin|new.bin|20|29   ";
  testing::write_file(folder + "/Patch", std::string("\x02\x04HEAD\x0b\x00\x10", 9) + trailer);
}

// Nobody reads the trailer's lines on a desktop: the choosers name what the
// patch recorded, a window shows the progress, and the last one the file
// written and its size.
TEST_F(Desktop, ApplyNamesTheRecordedFilesAndTheFileWritten) {
  const std::string folder = work_.path().string();
  make_patch(folder);
  install_zenity({folder + "/Patch", folder + "/old.bin", folder + "/out.bin"});
  auto desktop = run("apply.exe");
  EXPECT_EQ(desktop.status, 0) << desktop.errors;
  EXPECT_EQ(zenity_calls(),
            (std::vector<std::string>{
                "--file-selection --title=Select Patch File --filename=" + folder + "/",
                "--file-selection --title=Select Original-version File (the patch was made from \"old.bin\") "
                "--filename=" +
                    folder + "/old.bin",
                "--file-selection --title=Select New-version File (the patch makes \"new.bin\") --filename=" + folder +
                    "/new.bin --save --confirm-overwrite",
                "--progress --title=Quorvanta --text=Writing &quot;" + folder +
                    "/out.bin&quot;... --percentage=0 --auto-close --no-cancel",
                "--info --title=Quorvanta --no-markup --text=Patching complete.  \"" + folder +
                    "/out.bin\" was written: 20 bytes.",
            }));
  EXPECT_EQ(testing::read_file(work_.file("out.bin")), testing::to_bytes("HEAD0123456789abcdef"));
}

// Killed while a window is open, the run takes the window with it.
TEST_F(Desktop, AKilledRunLeavesNoWindowBehind) {
  const std::string folder = work_.path().string();
  make_patch(folder);
  install_zenity({folder + "/Patch", folder + "/old.bin", folder + "/out.bin"});
  testing::write_file(hold_, "");
  ChildOptions options;
  options.folder = folder;
  options.input_from_null = true;
  options.environment = {"DISPLAY=:99", "PATH=" + bin_.path().string() + ":/usr/bin:/bin"};
  testing::ChildProcess run({program_path("apply.exe")}, options);
  pid_t window = -1;
  for (int tries = 0; tries < 1000 && window < 0; ++tries) {
    testing::Bytes held = std::filesystem::exists(held_) ? testing::read_file(held_) : testing::Bytes{};
    if (!held.empty() && held.back() == '\n') window = std::stoi(std::string(held.begin(), held.end()));
    else usleep(10000);
  }
  ASSERT_GT(window, 0) << "the last window never came up";
  run.signal(SIGKILL);
  run.wait();
  // Gone, or a zombie nobody has reaped yet: no window either way.
  auto gone = [window] {
    std::ifstream stat("/proc/" + std::to_string(window) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  for (int tries = 0; tries < 500 && !gone(); ++tries) usleep(10000);
  EXPECT_TRUE(gone());
  if (!gone()) kill(window, SIGKILL);
}

TEST_F(Desktop, CreateShowsTheDialogsAndEachMessageThatPausesOrEndsTheRun) {
  std::string old_text(3000, 'o');
  testing::write_file(work_.file("old.bin"), old_text);
  testing::write_file(work_.file("new.bin"), "fresh start " + old_text);
  const std::string folder = work_.path().string();
  install_zenity({folder + "/missing.bin", "CANCEL", folder + "/old.bin", folder + "/new.bin", folder + "/Patch"});

  auto desktop = run("create.exe");
  EXPECT_EQ(desktop.status, 0) << desktop.errors;
  EXPECT_EQ(
      zenity_calls(),
      (std::vector<std::string>{
          "--file-selection --title=Select Original-version File --filename=" + folder + "/",
          "--error --title=Quorvanta --no-markup "
          "--text=Sorry, can't open that file (no such file).",
          "--file-selection --title=Select Original-version File --filename=" + folder + "/missing.bin",
          "--question --title=Quorvanta --no-markup --text=No file was chosen.  Try again? "
          "--ok-label=Try again --cancel-label=Quit",
          "--file-selection --title=Select Original-version File --filename=" + folder + "/missing.bin",
          "--file-selection --title=Select New-version File --filename=" + folder + "/",
          "--file-selection --title=Select Patch File to Create --filename=" + folder +
              "/Patch --save --confirm-overwrite",
          "--progress --title=Quorvanta --text=Making the patch &quot;" + folder +
              "/Patch&quot;... --percentage=0 --auto-close --no-cancel",
          // The log joins the window's lines with blanks.
          "--info --title=Quorvanta --no-markup --text=Patch Creation Complete  \"" + folder +
              "/Patch\" was written: " + std::to_string(std::filesystem::file_size(work_.file("Patch"))) + " bytes.",
      }));
  // Standard error still tells the whole story, for a log.
  EXPECT_NE(desktop.errors.find("Sorry, can't open that file (no such file).  Try again...\n"), std::string::npos);
  EXPECT_NE(desktop.errors.find("\nPatch Creation Complete\n"), std::string::npos);

  // The same patch as a script makes.
  TempDir scripted;
  testing::write_file(scripted.file("old.bin"), old_text);
  testing::write_file(scripted.file("new.bin"), "fresh start " + old_text);
  ChildOptions options;
  options.folder = scripted.path().string();
  ProgramRun script = testing::run_program({program_path("create.exe")}, "old.bin\nnew.bin\n\n\n", options);
  ASSERT_EQ(script.status, 0) << script.errors;
  EXPECT_EQ(testing::read_file(work_.file("Patch")), testing::read_file(scripted.file("Patch")));
}

TEST_F(Desktop, AFailureIsShownInAnErrorWindowAndQuitEndsTheRun) {
  testing::write_file(work_.file("notes.txt"), "Some notes, and no trailer at all.\n");
  install_zenity({work_.file("notes.txt")});
  auto refused = run("apply.exe");
  EXPECT_EQ(refused.status, 1);
  std::vector<std::string> calls = zenity_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "--error --title=Quorvanta --no-markup --text=\"" + work_.file("notes.txt") +
                          "\" is not a valid Quorvanta file.");

  std::filesystem::remove(log_);
  install_zenity({"CANCEL"}, "no\n");
  auto quit = run("create.exe");
  EXPECT_EQ(quit.status, 1);
  EXPECT_EQ(zenity_calls().size(), 2u);
  EXPECT_EQ(work_.entries(), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(Desktop, WithoutADisplayTheRunEndsAsAScriptWithoutLinesWould) {
  install_zenity({});
  auto run = run_from_desktop(program_path("create.exe"), work_.path().string(),
                              {"DISPLAY=", "WAYLAND_DISPLAY=", "PATH=" + bin_.path().string() + ":/usr/bin:/bin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Standard input ended before a file was chosen for "
                            "\"Select Original-version File\"."),
            std::string::npos)
      << run.errors;
  EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
}  // namespace quorvanta
