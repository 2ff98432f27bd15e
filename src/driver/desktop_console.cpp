/*
 * Sends progress to both the inner console and the windows, and closes the progress window before
 * a window of another kind is shown or the process ends.
 */
#include "driver/desktop_console.h"

#include <cstdlib>

namespace quorvanta {

void DesktopConsole::progress(std::int32_t percent) {
  inner_.progress(percent);
  windows_.progress(percent);
}

bool DesktopConsole::show_window(Window kind, std::string_view text) {
  if (kind != Window::progress) windows_.close_progress();
  return windows_.show(kind, text);
}

void DesktopConsole::end_process(int status) {
  windows_.close_progress();
  inner_.end_process(status);
  std::abort();  // an inner console's end_process never returns
}

}  // namespace quorvanta
