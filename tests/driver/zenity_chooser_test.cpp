// The zenity chooser against a stand-in `zenity` on PATH: a script that
// records the arguments it was given and answers as told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "driver/zenity_chooser.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::FakeConsole;
using testing::TempDir;

// Sets an environment variable for one scope and puts it back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_text(const std::string& path) {
  testing::Bytes bytes = testing::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

class ZenityChooserTest : public ::testing::Test {
 protected:
  // The stand-in writes each argument on its own line to `args`, prints
  // `answer` and exits with `status`.
  void install_zenity(const std::string& answer, int status) {
    testing::write_file(answer_file_, answer);
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file_ +
                         "'\necho 'some GTK warning' >&2\ncat '" + answer_file_ + "'\nexit " +
                         std::to_string(status) + "\n";
    testing::write_file(bin_.file("zenity"), script);
    std::filesystem::permissions(bin_.file("zenity"), std::filesystem::perms::owner_all);
  }
  std::string arguments() { return read_text(args_file_); }

  TempDir bin_;
  TempDir work_;
  std::string args_file_ = work_.file("args");
  std::string answer_file_ = work_.file("answer");
  ScopedVariable path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  ScopedVariable display_{"DISPLAY", ":9"};
  ScopedVariable wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(ZenityChooserTest, StartsInTheCurrentFolderWithTheProposalAndReturnsTheChosenPath) {
  install_zenity("/home/u/chosen file\n", 0);
  char folder[4096];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  ZenityChooser chooser;

  std::string path = "Patch";
  EXPECT_TRUE(chooser.choose_save(path, "Select Patch File to Create"));
  EXPECT_EQ(path, "/home/u/chosen file");
  EXPECT_EQ(arguments(), std::string("--file-selection\n--title=Select Patch File to Create\n--filename=") + folder +
                             "/Patch\n--save\n");

  // Nothing proposed: the folder alone. A name from outside is passed as it
  // is, never through a shell.
  path.clear();
  EXPECT_TRUE(chooser.choose_open(path, "Select Patch File"));
  EXPECT_EQ(arguments(), std::string("--file-selection\n--title=Select Patch File\n--filename=") + folder + "/\n");
  path = "$(touch pwned); `touch pwned` 'q\" x";
  EXPECT_TRUE(chooser.choose_open(path, "T"));
  EXPECT_EQ(arguments(), std::string("--file-selection\n--title=T\n--filename=") + folder +
                             "/$(touch pwned); `touch pwned` 'q\" x\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // An absolute proposal (the path that just failed to open) is kept.
  path = "/elsewhere/x.bin";
  EXPECT_TRUE(chooser.choose_open(path, "T"));
  EXPECT_EQ(arguments(), "--file-selection\n--title=T\n--filename=/elsewhere/x.bin\n");
}

TEST_F(ZenityChooserTest, AnythingButStatusZeroWithAPathIsACancel) {
  struct Case {
    const char* what;
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"Cancel", "", 1},
      {"error with output", "/somewhere/x\n", 255},
      {"no path", "\n", 0},
      {"too long", "/" + std::string(1023, 'l') + "\n", 0},
  };
  for (const Case& c : cases) {
    install_zenity(c.answer, c.status);
    ZenityChooser chooser;
    std::string path = "Patch";
    EXPECT_FALSE(chooser.choose_save(path, "T")) << c.what;
    EXPECT_EQ(path, "Patch") << c.what;
  }
  // The longest path that fits is taken.
  install_zenity("/" + std::string(1022, 'l') + "\n", 0);
  ZenityChooser chooser;
  std::string path;
  EXPECT_TRUE(chooser.choose_open(path, "T"));
  EXPECT_EQ(path.size(), 1023u);
}

TEST_F(ZenityChooserTest, NoZenityIsACancel) {
  ScopedVariable empty_path("PATH", work_.path().string());
  ZenityChooser chooser;
  std::string path = "Patch";
  EXPECT_FALSE(chooser.choose_save(path, "T"));
  EXPECT_EQ(path, "Patch");
}

TEST_F(ZenityChooserTest, UsableOnlyForAPersonAtADesktop) {
  install_zenity("", 1);
  struct Case {
    bool terminal;
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool zenity_on_path;
    bool usable;
  };
  const Case cases[] = {
      {true, ":0", std::nullopt, true, true},
      {true, std::nullopt, "wayland-0", true, true},
      {false, ":0", "wayland-0", true, false},
      {true, std::nullopt, std::nullopt, true, false},
      {true, "", "", true, false},
      {true, ":0", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    FakeConsole fake({}, c.terminal);
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedVariable search("PATH", c.zenity_on_path ? bin_.path().string() : work_.path().string());
    EXPECT_EQ(zenity_chooser_usable(), c.usable)
        << c.terminal << " " << c.display.value_or("-") << " " << c.wayland.value_or("-") << " " << c.zenity_on_path;
  }
}

}  // namespace
}  // namespace quorvanta
