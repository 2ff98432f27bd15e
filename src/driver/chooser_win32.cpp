#include "driver/chooser_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "driver/line_chooser.h"
#include "frontend/console.h"

namespace quorvanta {
namespace {

// The request size of the structure's short form, as the header's macro
// computes it, checked here where it is a constant expression.
constexpr std::size_t kShortRequestSize = offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR);
static_assert(sizeof(void*) != 4 || kShortRequestSize == 76, "the 32-bit short form is 76 bytes");

ChooserDialogs dialogs_in_use = {GetOpenFileNameA, GetSaveFileNameA};

constexpr wchar_t kOwnerClass[] = L"QuorvantaDialogOwner";

bool owner_class_registered() {
  static const bool registered = [] {
    WNDCLASSEXW owner_class{};
    owner_class.cbSize = sizeof owner_class;
    owner_class.lpfnWndProc = DefWindowProcW;
    owner_class.hInstance = GetModuleHandleW(nullptr);
    owner_class.lpszClassName = kOwnerClass;
    return RegisterClassExW(&owner_class) != 0;
  }();
  return registered;
}

// The owner of one dialog while it is open (see the header): an invisible
// window over the console and owned by it. Without a console window, or
// should the window not be made, there is no owner: the console must never
// be the one disabled.
//
// The dialog is kept centred on the console, watched through a hook on
// this thread's window messages: a dialog may still change its size or
// place after it first shows, and is put back in the middle each time,
// until the person moves or sizes it.
class DialogOwner {
 public:
  DialogOwner() : console_(GetConsoleWindow()) {
    if (console_ == nullptr || !owner_class_registered()) return;
    RECT area{};
    GetWindowRect(console_, &area);
    // Laid over the console, so a system that places a dialog by its owner
    // places it by the console.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kOwnerClass, L"", WS_POPUP, area.left, area.top, area.right - area.left,
                              area.bottom - area.top, console_, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) return;
    open_ = this;
    hook_ = SetWindowsHookExW(WH_CALLWNDPROCRET, on_message_handled, nullptr, GetCurrentThreadId());
  }
  ~DialogOwner() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    open_ = nullptr;
    if (window_ == nullptr) return;
    DestroyWindow(window_);
    // The console takes the keyboard back for the messages and waits that
    // follow; the dialog's own owner is invisible and can't have it.
    SetForegroundWindow(console_);
  }
  DialogOwner(const DialogOwner&) = delete;
  DialogOwner& operator=(const DialogOwner&) = delete;

  HWND window() const { return window_; }

 private:
  // The one owner whose dialog is open: dialogs are shown one at a time,
  // on the program's one thread.
  static inline DialogOwner* open_ = nullptr;

  static LRESULT CALLBACK on_message_handled(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && open_ != nullptr) {
      const auto* handled = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
      open_->on_message(handled->hwnd, handled->message);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  void on_message(HWND window, UINT message) {
    if (moved_by_person_ || placing_ || GetWindow(window, GW_OWNER) != window_) return;
    if (message == WM_ENTERSIZEMOVE) {
      moved_by_person_ = true;
    } else if (message == WM_WINDOWPOSCHANGED) {
      placing_ = true;
      centre(window);
      placing_ = false;
    }
  }

  // A console that is minimised or not shown (a terminal's hidden one)
  // gives no place to centre on: the dialog stays where the system put it.
  void centre(HWND dialog) const {
    if (!IsWindowVisible(console_) || IsIconic(console_)) return;
    RECT dialog_area{};
    RECT console_area{};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetWindowRect(dialog, &dialog_area) == 0 || GetWindowRect(console_, &console_area) == 0 ||
        GetMonitorInfoW(MonitorFromWindow(console_, MONITOR_DEFAULTTONEAREST), &monitor) == 0) {
      return;
    }
    const POINT at = chooser_centred_position(dialog_area, console_area, monitor.rcWork);
    if (at.x == dialog_area.left && at.y == dialog_area.top) return;
    SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  HWND console_;
  HWND window_ = nullptr;
  HHOOK hook_ = nullptr;
  bool moved_by_person_ = false;
  bool placing_ = false;
};

bool run_dialog(ChooserDialog dialog, std::string& path, const std::string& title) {
  char buffer[kChooserBufferSize] = {};
  path.copy(buffer, std::min<std::size_t>(path.size(), kChooserBufferSize - 1));
  DialogOwner owner;
  OPENFILENAMEA request;
  chooser_fill_request(request, buffer, title.c_str(), owner.window());
  if (dialog(&request) == 0) return false;
  buffer[kChooserBufferSize - 1] = '\0';
  path.assign(buffer);
  return true;
}

}  // namespace

void chooser_fill_request(OPENFILENAMEA& request, char* buffer, const char* title, HWND owner) {
  std::memset(&request, 0, sizeof request);
  request.lStructSize = static_cast<DWORD>(OPENFILENAME_SIZE_VERSION_400A);
  request.hwndOwner = owner;
  request.lpstrFile = buffer;
  request.nMaxFile = kChooserBufferSize;
  request.lpstrInitialDir = ".\\";  // the current directory
  request.lpstrTitle = title;
  request.Flags = kChooserFlags;
}

POINT chooser_centred_position(const RECT& dialog, const RECT& console, const RECT& work_area) {
  const LONG width = dialog.right - dialog.left;
  const LONG height = dialog.bottom - dialog.top;
  const LONG x = console.left + (console.right - console.left - width) / 2;
  const LONG y = console.top + (console.bottom - console.top - height) / 2;
  return {std::max(work_area.left, std::min(x, work_area.right - width)),
          std::max(work_area.top, std::min(y, work_area.bottom - height))};
}

ChooserDialogs chooser_install_dialogs(ChooserDialogs replacement) {
  ChooserDialogs previous = dialogs_in_use;
  dialogs_in_use = replacement;
  return previous;
}

bool DialogChooser::choose_open(std::string& path, const std::string& title) {
  return run_dialog(dialogs_in_use.open, path, title);
}

bool DialogChooser::choose_save(std::string& path, const std::string& title) {
  return run_dialog(dialogs_in_use.save, path, title);
}

// Windows: the common dialogs for a person at a console, the line chooser
// when standard input is a file or a pipe, so scripts drive the program as
// they do elsewhere.
FileChooser& platform_chooser() {
  static DialogChooser dialog_chooser;
  static LineChooser line_chooser;
  if (console().input_is_terminal()) return dialog_chooser;
  return line_chooser;
}

}  // namespace quorvanta
