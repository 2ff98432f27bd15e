#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/chooser_win32.h"
#include "driver/line_chooser.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

// What a dialog call was given, copied at the time of the call.
struct RecordedCall {
  bool save = false;
  OPENFILENAMEA request{};
  std::vector<unsigned char> bytes;  // the whole request, padding included
  std::string offered;               // the buffer's content
  std::string initial_dir;
  std::string title;
  HWND owner_of_owner = nullptr;  // while the dialog was open
};

// Stands in for the dialogs: records each call and answers as told.
struct Recorder {
  std::vector<RecordedCall> calls;
  BOOL result = TRUE;
  std::string answer;  // written into the buffer before answering
};
Recorder* recorder = nullptr;

BOOL record(LPOPENFILENAMEA request, bool save) {
  RecordedCall call;
  call.save = save;
  call.request = *request;
  call.bytes.resize(sizeof *request);
  std::memcpy(call.bytes.data(), request, sizeof *request);
  call.offered = request->lpstrFile;
  call.initial_dir = request->lpstrInitialDir != nullptr ? request->lpstrInitialDir : "(none)";
  call.title = request->lpstrTitle != nullptr ? request->lpstrTitle : "(none)";
  if (request->hwndOwner != nullptr) call.owner_of_owner = GetWindow(request->hwndOwner, GW_OWNER);
  recorder->calls.push_back(call);
  std::memcpy(request->lpstrFile, recorder->answer.c_str(), recorder->answer.size() + 1);
  return recorder->result;
}
BOOL WINAPI record_open(LPOPENFILENAMEA request) { return record(request, false); }
BOOL WINAPI record_save(LPOPENFILENAMEA request) { return record(request, true); }

class DialogChooserTest : public ::testing::Test {
 protected:
  DialogChooserTest() : previous_(chooser_install_dialogs({record_open, record_save})) { recorder = &recorder_; }
  ~DialogChooserTest() override {
    chooser_install_dialogs(previous_);
    recorder = nullptr;
  }

  Recorder recorder_;
  DialogChooser chooser_;

 private:
  ChooserDialogs previous_;
};

TEST(ChooserRequest, TheShortFormSizeCoversTheStructureUpToTheTemplateName) {
  std::size_t expected = offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR);
  EXPECT_EQ(static_cast<std::size_t>(OPENFILENAME_SIZE_VERSION_400A), expected);
  if (sizeof(void*) == 4) {
    EXPECT_EQ(expected, 76u);
  }
  EXPECT_LT(expected, sizeof(OPENFILENAMEA));  // not the full, newer form
  EXPECT_EQ(kChooserFlags, 0x80Cu);
}

TEST(ChooserRequest, TheOwnerIsTheWindowGivenAndNothingElseDependsOnIt) {
  char buffer[kChooserBufferSize] = {};
  const HWND owners[] = {nullptr, reinterpret_cast<HWND>(0x1234), GetConsoleWindow()};
  OPENFILENAMEA unowned;
  chooser_fill_request(unowned, buffer, "t", nullptr);
  EXPECT_EQ(unowned.hwndOwner, nullptr);
  for (HWND owner : owners) {
    OPENFILENAMEA request;
    std::memset(&request, 0xAB, sizeof request);  // every field is set, none left over
    chooser_fill_request(request, buffer, "t", owner);
    EXPECT_EQ(request.hwndOwner, owner);
    request.hwndOwner = nullptr;
    EXPECT_EQ(std::memcmp(&request, &unowned, sizeof request), 0);
  }
}

TEST(ChooserPlacement, CentredOnTheConsoleAndKeptOnItsScreen) {
  struct Case {
    const char* what;
    RECT dialog;
    RECT console;
    RECT work_area;
    POINT expected;
  };
  const RECT screen = {0, 0, 1280, 1024};
  const Case cases[] = {
      {"centred", {0, 0, 500, 300}, {0, 0, 660, 420}, screen, {80, 60}},
      {"the dialog's own place does not matter", {900, 700, 1400, 1000}, {0, 0, 660, 420}, screen, {80, 60}},
      {"odd sizes round towards the top-left", {0, 0, 501, 301}, {0, 0, 660, 420}, screen, {79, 59}},
      {"a console past the right edge", {0, 0, 500, 300}, {1000, 100, 1660, 520}, screen, {780, 160}},
      {"a console above the top", {0, 0, 500, 300}, {100, -300, 760, 120}, screen, {180, 0}},
      {"a dialog larger than the console", {0, 0, 800, 600}, {200, 200, 400, 300}, screen, {0, 0}},
      {"a dialog larger than the screen", {0, 0, 1400, 1100}, {0, 0, 660, 420}, screen, {0, 0}},
      {"a second screen", {0, 0, 500, 300}, {1400, 100, 2060, 520}, {1280, 0, 2560, 1024}, {1480, 160}},
      {"a task bar at the top", {0, 0, 500, 300}, {0, 0, 660, 420}, {0, 40, 1280, 1024}, {80, 60}},
      {"a task bar at the left", {0, 0, 500, 300}, {0, 0, 660, 420}, {100, 0, 1280, 1024}, {100, 60}},
  };
  for (const Case& c : cases) {
    const POINT at = chooser_centred_position(c.dialog, c.console, c.work_area);
    EXPECT_EQ(at.x, c.expected.x) << c.what;
    EXPECT_EQ(at.y, c.expected.y) << c.what;
  }
}

TEST_F(DialogChooserTest, BothDialogsGetTheSameRequestWithEveryOtherFieldZero) {
  for (bool save : {false, true}) {
    recorder_.calls.clear();
    std::string path = "old.bin";
    if (save) chooser_.choose_save(path, "Select Patch File to Create");
    else chooser_.choose_open(path, "Select Patch File to Create");
    ASSERT_EQ(recorder_.calls.size(), 1u);
    const RecordedCall& call = recorder_.calls.front();
    EXPECT_EQ(call.save, save);
    EXPECT_EQ(call.request.lStructSize, static_cast<DWORD>(OPENFILENAME_SIZE_VERSION_400A));
    EXPECT_EQ(call.offered, "old.bin");
    EXPECT_EQ(call.request.nMaxFile, 1024u);
    EXPECT_EQ(call.initial_dir, ".\\");
    EXPECT_EQ(call.title, "Select Patch File to Create");
    EXPECT_EQ(call.request.Flags, 0x80Cu);
    // Never the console itself, which the dialog would disable, but a
    // window owned by it; with no console window (as under Wine started
    // from a shell), no owner. console_dialogs_test.cpp runs the programs
    // at a real console.
    if (GetConsoleWindow() == nullptr) {
      EXPECT_EQ(call.request.hwndOwner, nullptr);
    } else {
      EXPECT_NE(call.request.hwndOwner, GetConsoleWindow());
      EXPECT_EQ(call.owner_of_owner, GetConsoleWindow());
    }

    // Blank out the fields set on purpose: all the rest, padding included,
    // must be zero (no filter, default extension, hook...).
    std::vector<unsigned char> rest = call.bytes;
    auto blank = [&rest](std::size_t offset, std::size_t size) {
      std::fill_n(rest.begin() + static_cast<std::ptrdiff_t>(offset), size, 0);
    };
    blank(offsetof(OPENFILENAMEA, lStructSize), sizeof(DWORD));
    blank(offsetof(OPENFILENAMEA, hwndOwner), sizeof(HWND));
    blank(offsetof(OPENFILENAMEA, lpstrFile), sizeof(LPSTR));
    blank(offsetof(OPENFILENAMEA, nMaxFile), sizeof(DWORD));
    blank(offsetof(OPENFILENAMEA, lpstrInitialDir), sizeof(LPCSTR));
    blank(offsetof(OPENFILENAMEA, lpstrTitle), sizeof(LPCSTR));
    blank(offsetof(OPENFILENAMEA, Flags), sizeof(DWORD));
    EXPECT_EQ(rest, std::vector<unsigned char>(sizeof(OPENFILENAMEA), 0));
  }
}

TEST_F(DialogChooserTest, ANonZeroResultIsAChoiceAndZeroLeavesThePathAlone) {
  struct Case {
    BOOL result;
    std::string proposed;
    std::string answer;
    bool chosen;
    std::string path_after;
  };
  const std::string longest(1023, 'x');
  const Case cases[] = {
      {TRUE, "", "C:\\data\\new.bin", true, "C:\\data\\new.bin"},
      {TRUE, "proposed.bin", "other.bin", true, "other.bin"},
      {2, "", "a", true, "a"},  // any non-zero value
      {TRUE, "", longest, true, longest},
      {FALSE, "proposed.bin", "scribbled", false, "proposed.bin"},
      {FALSE, "", "scribbled", false, ""},
  };
  for (const Case& c : cases) {
    for (bool save : {false, true}) {
      recorder_.result = c.result;
      recorder_.answer = c.answer;
      std::string path = c.proposed;
      bool chosen = save ? chooser_.choose_save(path, "t") : chooser_.choose_open(path, "t");
      EXPECT_EQ(chosen, c.chosen) << c.answer;
      EXPECT_EQ(path, c.path_after) << c.answer;
    }
  }
}

TEST_F(DialogChooserTest, AProposedNameTooLongForTheBufferIsOfferedCut) {
  for (std::size_t length : {1023u, 1024u, 1025u, 5000u}) {
    recorder_.calls.clear();
    recorder_.result = FALSE;
    std::string path(length, 'n');
    chooser_.choose_open(path, "t");
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls.front().offered, std::string(std::min<std::size_t>(length, 1023), 'n'));
    EXPECT_EQ(path.size(), length);  // cancelled: unchanged
  }
}

// Plays the user at the next real dialog with `title`: types `name` into its
// file name box and presses OK, or presses Cancel when there is no name.
class DialogUser {
 public:
  DialogUser(std::string title, std::optional<std::string> name) : title_(std::move(title)), name_(std::move(name)) {
    thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
  }
  ~DialogUser() {
    stop_ = true;
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
  }
  DialogUser(const DialogUser&) = delete;
  DialogUser& operator=(const DialogUser&) = delete;

  bool found_dialog() const { return found_; }
  // The dialog became the foreground window (it has the keyboard) once it
  // had set itself up.
  bool dialog_in_front() const { return in_front_; }

 private:
  static DWORD WINAPI run(void* self) {
    static_cast<DialogUser*>(self)->answer();
    return 0;
  }
  // Answers until the dialog has gone, in case an answer comes too early
  // to be taken.
  void answer() {
    for (int tries = 0; tries < 400 && !stop_; ++tries) {
      HWND dialog = FindWindowA(nullptr, title_.c_str());
      if (dialog == nullptr) {
        if (found_) return;
        Sleep(50);
        continue;
      }
      if (!found_) {
        found_ = true;
        // Given time to finish setting itself up, on a busy machine too.
        for (int wait = 0; wait < 100 && GetForegroundWindow() != dialog; ++wait) Sleep(50);
        in_front_ = GetForegroundWindow() == dialog;
      }
      if (name_) {
        // The file name box: a combo box in the Explorer-style dialog, an
        // edit box in the old one.
        HWND box = GetDlgItem(dialog, cmb13);
        if (box == nullptr) box = GetDlgItem(dialog, edt1);
        SetWindowTextA(box, name_->c_str());
      }
      PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(name_ ? IDOK : IDCANCEL, BN_CLICKED), 0);
      Sleep(500);
    }
  }

  std::string title_;
  std::optional<std::string> name_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> found_{false};
  std::atomic<bool> in_front_{false};
  HANDLE thread_;
};

// The real dialogs (Wine's under a display): they accept the request as it
// is built, hand back the name the user typed, and leave the current
// directory alone. Under Wine without an X display the dialogs can't be
// shown; the test then has nothing to check.
TEST(RealDialogs, AcceptTheRequestAndReturnWhatTheUserChose) {
  testing::TempDir dir;
  char before[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, before);
  DialogChooser chooser;
  struct Case {
    bool save;
    std::optional<std::string> typed;
  };
  const std::string picked = dir.file("picked.bin");  // need not exist
  const Case cases[] = {{false, picked}, {true, picked}, {false, std::nullopt}, {true, std::nullopt}};
  for (const Case& c : cases) {
    const std::string title = std::string("Quorvanta dialog test ") + (c.save ? "save" : "open");
    std::string path = "proposed.bin";
    bool chosen = false;
    DWORD error = 0;
    bool found = false;
    bool in_front = false;
    {
      DialogUser user(title, c.typed);
      chosen = c.save ? chooser.choose_save(path, title) : chooser.choose_open(path, title);
      error = CommDlgExtendedError();
      found = user.found_dialog();
      in_front = user.dialog_in_front();
    }
    EXPECT_EQ(error, 0u) << "the dialog refused the request";
    // Wine shows windows only on an X display; Windows itself always can.
    if (!found && GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0) {
      GTEST_SKIP() << "no display to show the dialogs on";
    }
    EXPECT_TRUE(found) << "no dialog appeared: " << title;
    // Every dialog of a run, the second and third too, takes the keyboard.
    EXPECT_TRUE(in_front) << "the dialog opened behind the foreground window: " << title;
    EXPECT_EQ(chosen, c.typed.has_value()) << title;
    EXPECT_EQ(path, c.typed.value_or("proposed.bin")) << title;
    char after[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, after);
    EXPECT_STREQ(after, before) << title;
  }
}

TEST(PlatformChooser, DialogsAtAConsoleAndLinesFromARedirectedInput) {
  {
    testing::FakeConsole at_console("", true);
    EXPECT_NE(dynamic_cast<DialogChooser*>(&platform_chooser()), nullptr);
  }
  {
    testing::FakeConsole redirected("", false);
    EXPECT_NE(dynamic_cast<LineChooser*>(&platform_chooser()), nullptr);
  }
}

}  // namespace
}  // namespace quorvanta
