// The zenity chooser against a stand-in `zenity` on PATH: a script that
// records the arguments it was given and answers as told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "driver/desktop_console.h"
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
                         "'\necho 'some GTK warning' >&2\ncat '" + answer_file_ + "'\nexit " + std::to_string(status) +
                         "\n";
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
                             "/Patch\n--save\n--confirm-overwrite\n");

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

TEST_F(ZenityChooserTest, MessageWindowsShowPlainTextAndOnlyOkGoesOn) {
  struct Case {
    Console::Window kind;
    int status;
    bool result;
    std::string arguments;
  };
  const std::string text = "Can't use <b>a&b</b>.bin\nsecond line";
  const std::string common = "--title=Quorvanta\n--no-markup\n--text=" + text + "\n";
  const Case cases[] = {
      {Console::Window::information, 0, true, "--info\n" + common},
      {Console::Window::error, 0, true, "--error\n" + common},
      {Console::Window::question, 0, true, "--question\n" + common + "--ok-label=Try again\n--cancel-label=Quit\n"},
      {Console::Window::question, 1, false, "--question\n" + common + "--ok-label=Try again\n--cancel-label=Quit\n"},
      {Console::Window::question, 255, false, "--question\n" + common + "--ok-label=Try again\n--cancel-label=Quit\n"},
  };
  ZenityWindows windows;
  for (const Case& c : cases) {
    install_zenity("", c.status);
    EXPECT_EQ(windows.show(c.kind, text), c.result) << c.arguments;
    EXPECT_EQ(arguments(), c.arguments);
  }
  // Without zenity a question can't be answered "try again": the run must
  // not go round for ever.
  ScopedVariable empty_path("PATH", work_.path().string());
  EXPECT_FALSE(windows.show(Console::Window::question, "Try again?"));
}

// The stand-in's process, by the pid it wrote to `path` once started; -1
// when it did not within a few seconds.
pid_t started_pid(const std::string& path) {
  for (int tries = 0; tries < 500; ++tries) {
    std::string text = std::filesystem::exists(path) ? read_text(path) : "";
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    usleep(10000);
  }
  return -1;
}

TEST_F(ZenityChooserTest, TheProgressWindowShowsItsTextAsItIsAndEachNewPercentage) {
  const std::string lines = work_.file("lines");
  testing::write_file(bin_.file("zenity"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                               args_file_ + "'\nexec cat > '" + lines + "'\n");
  std::filesystem::permissions(bin_.file("zenity"), std::filesystem::perms::owner_all);
  ZenityWindows windows;
  windows.progress(3);  // no window yet: nothing
  EXPECT_TRUE(windows.show(Console::Window::progress, "Making <b>\"a&b\"</b> 'c\\d'..."));
  for (int percent : {5, 5, 50, 99}) windows.progress(percent);
  windows.close_progress();
  EXPECT_EQ(arguments(),
            "--progress\n--title=Quorvanta\n--text=Making &lt;b&gt;&quot;a&amp;b&quot;&lt;/b&gt; &apos;c\\\\d&apos;..."
            "\n--percentage=0\n--auto-close\n--no-cancel\n");
  // 100 closes it.
  EXPECT_EQ(read_text(lines), "5\n50\n99\n100\n");
  windows.progress(7);  // closed: nothing
  EXPECT_EQ(read_text(lines), "5\n50\n99\n100\n");
}

TEST_F(ZenityChooserTest, AProgressWindowThePersonClosedEndsNothingButItself) {
  // The window goes away by itself: it stops reading and is gone.
  const std::string started = work_.file("started");
  testing::write_file(bin_.file("zenity"), "#!/bin/sh\nexec 0<&-\necho $$ > '" + started + "'\nexec sleep 30\n");
  std::filesystem::permissions(bin_.file("zenity"), std::filesystem::perms::owner_all);
  ZenityWindows windows;
  windows.show(Console::Window::progress, "Writing...");
  ASSERT_GT(started_pid(started), 0);
  // A write to it fails, and does not end this process by SIGPIPE.
  for (int percent = 1; percent < 99; ++percent) windows.progress(percent);
  windows.close_progress();
}

// The windows a desktop console was asked for, each as its kind's number
// and its text; the progress as "%N", its closing as "closed".
class RecordedWindows final : public DesktopWindows {
 public:
  bool show(Console::Window kind, std::string_view text) override {
    shown.push_back(std::to_string(static_cast<int>(kind)) + " " + std::string(text));
    return false;
  }
  void progress(std::int32_t percent) override { shown.push_back("%" + std::to_string(percent)); }
  void close_progress() override { shown.push_back("closed"); }
  std::vector<std::string> shown;
};

TEST(DesktopConsole, SkipsThePausesAndShowsWindowsButSaysEverythingOnTheInnerConsole) {
  testing::FakeConsole inner("x");
  RecordedWindows windows;
  DesktopConsole desktop(inner, windows);
  Console* previous = console_install(&desktop);
  report("Select the New version of the file...\n");
  pause_ms(2000);
  EXPECT_TRUE(at_desktop());
  EXPECT_FALSE(desktop.show_window(Console::Window::question, "Try again?"));
  EXPECT_EQ(console().read_char(), 'x');
  // Work and its progress: in the window and on the console; the next
  // window closes the progress window first.
  report_work("Writing...");
  report_progress(42);
  desktop.show_window(Console::Window::information, "Done");
  console_install(previous);
  EXPECT_EQ(inner.events(), (std::vector<testing::ConsoleEvent>{
                                {testing::ConsoleEvent::message, "Select the New version of the file...\n", 0},
                                {testing::ConsoleEvent::read, {}, 0},
                                {testing::ConsoleEvent::progress, "42", 0}}));
  const auto question = std::to_string(static_cast<int>(Console::Window::question));
  const auto progress = std::to_string(static_cast<int>(Console::Window::progress));
  const auto information = std::to_string(static_cast<int>(Console::Window::information));
  EXPECT_EQ(windows.shown, (std::vector<std::string>{"closed", question + " Try again?", progress + " Writing...",
                                                     "%42", "closed", information + " Done"}));
  // The end of the process closes it too.
  windows.shown.clear();
  EXPECT_THROW(desktop.end_process(1), testing::ProcessEnded);
  EXPECT_EQ(windows.shown, std::vector<std::string>{"closed"});
}

TEST_F(ZenityChooserTest, UsableOnlyForAPersonAtADesktop) {
  install_zenity("", 1);
  using testing::Seat;
  struct Case {
    Seat seat;
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool zenity_on_path;
    bool usable;
  };
  const Case cases[] = {
      {Seat::terminal, ":0", std::nullopt, true, true},
      {Seat::terminal, std::nullopt, "wayland-0", true, true},
      {Seat::desktop, ":0", std::nullopt, true, true},
      {Seat::script, ":0", "wayland-0", true, false},
      {Seat::terminal, std::nullopt, std::nullopt, true, false},
      {Seat::desktop, std::nullopt, std::nullopt, true, false},
      {Seat::terminal, "", "", true, false},
      {Seat::terminal, ":0", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    FakeConsole fake({}, c.seat);
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedVariable search("PATH", c.zenity_on_path ? bin_.path().string() : work_.path().string());
    EXPECT_EQ(zenity_chooser_usable(), c.usable) << static_cast<int>(c.seat) << " " << c.display.value_or("-") << " "
                                                 << c.wayland.value_or("-") << " " << c.zenity_on_path;
  }
}

}  // namespace
}  // namespace quorvanta
