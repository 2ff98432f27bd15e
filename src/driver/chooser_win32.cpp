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

bool run_dialog(ChooserDialog dialog, std::string& path, const std::string& title) {
  char buffer[kChooserBufferSize] = {};
  path.copy(buffer, std::min<std::size_t>(path.size(), kChooserBufferSize - 1));
  OPENFILENAMEA request;
  chooser_fill_request(request, buffer, title.c_str(), GetConsoleWindow());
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
