// Linux: zenity's dialog for a person at a desktop, the line chooser (with
// the terminal's line editor) for a bare terminal and for every script.
#include "driver/desktop_console.h"
#include "driver/file_chooser.h"
#include "driver/line_chooser.h"
#include "driver/line_editor.h"
#include "driver/zenity_chooser.h"
#include "frontend/console.h"

namespace quorvanta {

FileChooser& platform_chooser() {
  static LineChooser line_chooser(&terminal_line_editor());
  static ZenityChooser zenity_chooser;
  static DesktopConsole desktop_console(console(), zenity_window);
  if (!zenity_chooser_usable()) return line_chooser;
  if (at_desktop() && &console() != &desktop_console) console_install(&desktop_console);
  return zenity_chooser;
}

}  // namespace quorvanta
