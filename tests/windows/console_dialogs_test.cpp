// create.exe and apply.exe as a person meets them: started with a console
// window of their own, as a double-click starts them, and answered through
// their dialogs with the keyboard and the mouse, on a display (a virtual
// desktop under Wine). What is checked is what a person sees: each dialog
// in front of the console and above it, centred on it, with the keyboard
// taken from whatever window had it and typing going into its name field;
// the console still closable while a dialog is open; names in any script
// typed, shown, recorded and proposed back.
#include <gtest/gtest.h>

#include <windows.h>

#include <commdlg.h>
#include <dlgs.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "support/edited_pair.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::TempDir;

constexpr DWORD kDeadlineMs = 30000;

// Handles our own window's messages while the test waits, so it can hold
// the foreground.
void pump_for(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  } while (GetTickCount64() < end);
}

// Polls `found` until it gives a value or the deadline passes.
template <typename Find>
auto wait_for(Find found, DWORD deadline = kDeadlineMs) -> decltype(found()) {
  const ULONGLONG end = GetTickCount64() + deadline;
  for (;;) {
    auto value = found();
    if (value || GetTickCount64() >= end) return value;
    pump_for(20);
  }
}

std::wstring folder_of_this_program() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

void write_wide(const std::filesystem::path& path, const Bytes& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size()) << path;
}

std::optional<Bytes> read_wide(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  Bytes bytes(static_cast<std::size_t>(GetFileSize(file, nullptr)));
  DWORD got = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

// `text` in UTF-8 for a failure message, a console's empty stretches cut
// down to " | ".
std::string readable(const std::wstring& text) {
  std::wstring shorter;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 3, L"   ") != 0) {
      shorter += text[at];
      continue;
    }
    shorter += L" | ";
    while (at + 1 < text.size() && text[at + 1] == L' ') ++at;
  }
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, shorter.data(), static_cast<int>(shorter.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, shorter.data(), static_cast<int>(shorter.size()), utf8.data(), size, nullptr,
                      nullptr);
  return utf8;
}

std::wstring window_text(HWND window) {
  wchar_t text[1024] = {};
  SendMessageW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
  return text;
}

void press_key(WORD key) {
  INPUT input[2] = {};
  input[0].type = INPUT_KEYBOARD;
  input[0].ki.wVk = key;
  input[1] = input[0];
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof(INPUT));
}

// Types `text` as a keyboard would, whatever its script, into whichever
// window has the keyboard.
void type_text(const std::wstring& text) {
  for (wchar_t character : text) {
    INPUT input[2] = {};
    input[0].type = INPUT_KEYBOARD;
    input[0].ki.wScan = character;
    input[0].ki.dwFlags = KEYEVENTF_UNICODE;
    input[1] = input[0];
    input[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
  }
}

void click_at(POINT at) {
  SetCursorPos(at.x, at.y);
  pump_for(100);
  INPUT input[2] = {};
  input[0].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].type = INPUT_MOUSE;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(1, &input[0], sizeof(INPUT));
  pump_for(300);
  SendInput(1, &input[1], sizeof(INPUT));
}

// A window of the test's own that takes the foreground before a dialog
// opens, as another program would that the person turned to meanwhile.
class OtherWindow {
 public:
  OtherWindow() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuorvantaTestOtherWindow";
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, window_class.lpszClassName, L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 800,
                              600, 300, 200, nullptr, nullptr, window_class.hInstance, nullptr);
  }
  ~OtherWindow() { DestroyWindow(window_); }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  HWND window() const { return window_; }
  bool take_foreground() {
    if (GetForegroundWindow() != window_) SetForegroundWindow(window_);
    return wait_for([this] { return GetForegroundWindow() == window_; }, 1000);
  }

 private:
  HWND window_;
};

// One of the programs, started with a new console window in `folder`.
class ConsoleProgram {
 public:
  ConsoleProgram(const std::wstring& program, const std::filesystem::path& folder) {
    std::wstring command_line = L"\"" + folder_of_this_program() + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                              folder.c_str(), &startup, &process_) != 0;
  }
  ~ConsoleProgram() {
    if (!started_) return;
    if (running()) TerminateProcess(process_.hProcess, 9);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  ConsoleProgram(const ConsoleProgram&) = delete;
  ConsoleProgram& operator=(const ConsoleProgram&) = delete;

  bool started() const { return started_; }
  DWORD id() const { return process_.dwProcessId; }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  bool ended_within(DWORD milliseconds) const {
    return wait_for([this] { return !running(); }, milliseconds);
  }

  // Its console window, as the program itself sees it.
  HWND console_window() {
    if (console_ == nullptr) {
      console_ = wait_for([this]() -> HWND {
        FreeConsole();
        if (AttachConsole(id()) == 0) return nullptr;
        HWND window = GetConsoleWindow();
        FreeConsole();
        return window;
      });
    }
    return console_;
  }

  // All that its console shows, row after row (a row that is full runs on
  // into the next, as a long line does on the screen).
  std::wstring console_text() {
    std::wstring text;
    FreeConsole();
    if (AttachConsole(id()) == 0) return text;
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info) != 0) {
      const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
      text.resize(cells);
      DWORD read = 0;
      ReadConsoleOutputCharacterW(screen, text.data(), cells, COORD{0, 0}, &read);
      text.resize(read);
    }
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    FreeConsole();
    return text;
  }

  // Its visible top-level window with `title`, once there.
  HWND wait_for_window(const std::wstring& title, DWORD deadline = kDeadlineMs) const {
    return wait_for([this, &title] { return find_window(title); }, deadline);
  }
  HWND find_window(const std::wstring& title) const {
    struct Search {
      DWORD id;
      const std::wstring* title;
      HWND found;
    } search{id(), &title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
          auto* wanted = reinterpret_cast<Search*>(context);
          DWORD owner_process = 0;
          GetWindowThreadProcessId(window, &owner_process);
          if (owner_process != wanted->id || !IsWindowVisible(window) || window_text(window) != *wanted->title) {
            return TRUE;
          }
          wanted->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
  HWND console_ = nullptr;
};

// The name box of a file dialog: a combo box in the Explorer-style dialog,
// an edit box in the old one.
bool is_name_box(HWND dialog, HWND window) {
  HWND combo = GetDlgItem(dialog, cmb13);
  if (combo != nullptr && (window == combo || IsChild(combo, window))) return true;
  return window != nullptr && window == GetDlgItem(dialog, edt1);
}

RECT window_rect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Waits for the dialog with `title` that the program opens next (the other
// window holding the foreground until then, when `other` is given) and
// checks all that a person sees of it; returns its name box, which has the
// keyboard, or nullptr when there was no dialog.
HWND meet_dialog(ConsoleProgram& program, const std::wstring& title, OtherWindow* other) {
  HWND console = program.console_window();
  // The other window holds the foreground until the dialog is there: it
  // takes it again should the console take it back meanwhile (a console
  // that has just been activated may settle late).
  bool other_had_foreground = false;
  HWND dialog = wait_for([&] {
    HWND found = program.find_window(title);
    if (found == nullptr && other != nullptr) other_had_foreground = other->take_foreground();
    return found;
  });
  if (dialog == nullptr) {
    ADD_FAILURE() << "no dialog \"" << readable(title) << "\"; the console shows:\n"
                  << readable(program.console_text());
    return nullptr;
  }
  SCOPED_TRACE(readable(title));
  if (other != nullptr) {
    EXPECT_TRUE(other_had_foreground) << "the other window lost the foreground before the dialog";
  }

  // In front, with the keyboard in its name box.
  EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == dialog; }, 5000))
      << "the dialog did not take the foreground";
  GUITHREADINFO thread{};
  thread.cbSize = sizeof thread;
  HWND focus = wait_for(
      [&]() -> HWND {
        if (GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread) == 0) return nullptr;
        return is_name_box(dialog, thread.hwndFocus) ? thread.hwndFocus : nullptr;
      },
      5000);
  EXPECT_NE(focus, nullptr) << "the keyboard is not in the name box";

  // Above the console, which stays enabled: owned through a window of the
  // program's own, never by the console, which a modal dialog disables.
  EXPECT_EQ(GetAncestor(dialog, GA_ROOTOWNER), console) << "the dialog is not kept above the console";
  EXPECT_NE(GetWindow(dialog, GW_OWNER), console) << "the console owns the dialog, so it is disabled";
  EXPECT_TRUE(IsWindowEnabled(console)) << "the console is disabled while the dialog is open";

  // Centred on the console, once it has settled.
  RECT placed = window_rect(dialog);
  wait_for(
      [&] {
        pump_for(200);
        const RECT now = window_rect(dialog);
        const bool settled = EqualRect(&now, &placed) != 0;
        placed = now;
        return settled;
      },
      5000);
  const RECT around = window_rect(console);
  EXPECT_NEAR(placed.left + placed.right, around.left + around.right, 3) << "not centred across the console";
  EXPECT_NEAR(placed.top + placed.bottom, around.top + around.bottom, 3) << "not centred down the console";
  return focus;
}

// Presses Enter in the dialog and waits until it has gone and the console
// has the keyboard back, for the messages that follow.
void accept(ConsoleProgram& program, const std::wstring& title) {
  press_key(VK_RETURN);
  EXPECT_TRUE(wait_for([&] { return program.find_window(title) == nullptr; }, 10000))
      << "the dialog did not take Enter: " << readable(title);
  EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == program.console_window(); }, 5000))
      << "the console did not get the keyboard back after " << readable(title);
}

// A dialog whose name box is empty: the name is typed into it.
void type_name(ConsoleProgram& program, const std::wstring& title, const std::wstring& name, OtherWindow& other) {
  HWND box = meet_dialog(program, title, &other);
  if (box == nullptr) return;
  type_text(name);
  EXPECT_TRUE(wait_for([&] { return window_text(box) == name; }, 5000))
      << "typed " << readable(name) << ", the name box holds " << readable(window_text(box));
  accept(program, title);
}

// A dialog that proposes a name: the proposal is taken.
void take_proposal(ConsoleProgram& program, const std::wstring& title, const std::wstring& proposal,
                   OtherWindow& other) {
  HWND box = meet_dialog(program, title, &other);
  if (box == nullptr) return;
  EXPECT_EQ(window_text(box), proposal);
  accept(program, title);
}

// The end of a run: the console has the keyboard back and shows `last`,
// and Enter closes it. Returns what the console showed.
std::wstring finish(ConsoleProgram& program, const std::wstring& last) {
  HWND console = program.console_window();
  std::wstring shown;
  EXPECT_TRUE(wait_for([&] {
    shown = program.console_text();
    return shown.find(last) != std::wstring::npos;
  })) << "the console shows:\n"
      << readable(shown);
  EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == console; }, 5000))
      << "the console did not get the keyboard back";
  press_key(VK_RETURN);
  EXPECT_TRUE(program.ended_within(10000)) << "Enter at the console did not end the run";
  return shown;
}

// Wine shows windows only on an X display; Windows itself always can.
bool can_show_windows() {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !wine || GetEnvironmentVariableA("DISPLAY", nullptr, 0) != 0;
}

class ConsoleDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_show_windows()) GTEST_SKIP() << "no display to show the console and the dialogs on";
  }
};

const std::wstring kOldName = L"caf\u00e9-old.bin";     // café-old.bin
const std::wstring kNewName = L"\u65e5\u672c-new.bin";  // 日本-new.bin

// A whole create and apply, every dialog answered at the keyboard, with
// names outside any one Windows code page: typed, shown on the console,
// recorded in UTF-8 and proposed back by apply mode, which rebuilds the
// new file under its own name.
TEST_F(ConsoleDialogs, CreateAndApplyWithNamesInAnyScript) {
  TempDir made_here;
  testing::PairRecipe recipe;
  recipe.seed = 26;
  recipe.old_size = 200000;
  const testing::EditedPair pair = testing::edited_pair(recipe);
  write_wide(made_here.path() / kOldName, pair.old_bytes);
  write_wide(made_here.path() / kNewName, pair.new_bytes);
  OtherWindow other;
  {
    ConsoleProgram create(L"create.exe", made_here.path());
    ASSERT_TRUE(create.started());
    ASSERT_NE(create.console_window(), nullptr) << "the program got no console window";
    type_name(create, L"Select Original-version File", kOldName, other);
    type_name(create, L"Select New-version File", kNewName, other);
    take_proposal(create, L"Select Patch File to Create", L"Patch", other);
    const std::wstring shown = finish(create, L"Patch Creation Complete");
    EXPECT_NE(shown.find(kOldName), std::wstring::npos) << readable(shown);
    EXPECT_NE(shown.find(kNewName), std::wstring::npos) << readable(shown);
  }
  const std::optional<Bytes> patch = read_wide(made_here.path() / L"Patch");
  ASSERT_TRUE(patch) << "no patch was written";
  const std::string recorded = "|caf\xC3\xA9-old.bin|\xE6\x97\xA5\xE6\x9C\xAC-new.bin|";
  EXPECT_NE(std::string(patch->begin(), patch->end()).find(recorded), std::string::npos)
      << "the trailer does not record the names in UTF-8";

  TempDir applied_here;
  write_wide(applied_here.path() / L"Patch", *patch);
  write_wide(applied_here.path() / kOldName, pair.old_bytes);
  {
    ConsoleProgram apply(L"apply.exe", applied_here.path());
    ASSERT_TRUE(apply.started());
    ASSERT_NE(apply.console_window(), nullptr) << "the program got no console window";
    type_name(apply, L"Select Patch File", L"Patch", other);
    take_proposal(apply, L"Select Original-version File", kOldName, other);
    take_proposal(apply, L"Select New-version File", kNewName, other);
    const std::wstring shown = finish(apply, L"Patching complete.");
    EXPECT_NE(shown.find(L"orig-file \"" + kOldName + L"\""), std::wstring::npos) << readable(shown);
    EXPECT_NE(shown.find(L"new-file \"" + kNewName + L"\""), std::wstring::npos) << readable(shown);
  }
  EXPECT_EQ(read_wide(applied_here.path() / kNewName), pair.new_bytes) << "the new file was not rebuilt";
}

// Drags `window` by its title bar `down` pixels down, as a person does.
void drag_down(HWND window, LONG down) {
  TITLEBARINFO title_bar{};
  title_bar.cbSize = sizeof title_bar;
  GetTitleBarInfo(window, &title_bar);
  const POINT at = {title_bar.rcTitleBar.left + 40, (title_bar.rcTitleBar.top + title_bar.rcTitleBar.bottom) / 2};
  SetCursorPos(at.x, at.y);
  pump_for(100);
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  SendInput(1, &input, sizeof(INPUT));
  for (LONG step = 1; step <= 10; ++step) {
    pump_for(30);
    SetCursorPos(at.x, at.y + down * step / 10);
    input.mi.dwFlags = MOUSEEVENTF_MOVE;
    SendInput(1, &input, sizeof(INPUT));
  }
  pump_for(100);
  input.mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(1, &input, sizeof(INPUT));
}

// A dialog the person moves stays where it was put; and the way out the
// prompts name, closing the console window with its close button while a
// dialog is open, ends the program.
TEST_F(ConsoleDialogs, AMovedDialogStaysAndClosingTheConsoleEndsTheProgram) {
  TempDir dir;
  ConsoleProgram create(L"create.exe", dir.path());
  ASSERT_TRUE(create.started());
  HWND console = create.console_window();
  ASSERT_NE(console, nullptr) << "the program got no console window";
  ASSERT_NE(meet_dialog(create, L"Select Original-version File", nullptr), nullptr);
  HWND dialog = create.find_window(L"Select Original-version File");

  const RECT centred = window_rect(dialog);
  drag_down(dialog, 150);
  EXPECT_TRUE(wait_for([&] { return window_rect(dialog).top >= centred.top + 100; }, 5000))
      << "the dialog could not be moved";
  const RECT moved = window_rect(dialog);
  pump_for(1000);
  const RECT later = window_rect(dialog);
  EXPECT_TRUE(EqualRect(&later, &moved)) << "the dialog was put back after the person moved it";

  // The middle of the close button, found as the console itself finds it.
  const RECT frame = window_rect(console);
  RECT button = {LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN};
  for (LONG y = frame.top; y < frame.top + 60; ++y) {
    for (LONG x = frame.right - 100; x < frame.right; ++x) {
      if (SendMessageW(console, WM_NCHITTEST, 0, MAKELPARAM(x, y)) != HTCLOSE) continue;
      button = {std::min(button.left, x), std::min(button.top, y), std::max(button.right, x),
                std::max(button.bottom, y)};
    }
  }
  ASSERT_LE(button.left, button.right) << "the console window has no close button";
  const POINT middle = {(button.left + button.right) / 2, (button.top + button.bottom) / 2};
  ASSERT_EQ(WindowFromPoint(middle), console) << "the close button is covered";
  // Under Wine a click that first activates the console is at times taken
  // for the activation alone; a person clicks again.
  for (int click = 0; click < 3 && create.running(); ++click) {
    click_at(middle);
    create.ended_within(3000);
  }
  EXPECT_TRUE(create.ended_within(5000)) << "the program still runs after its console was closed";
}

}  // namespace
}  // namespace quorvanta
