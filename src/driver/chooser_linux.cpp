// Linux: zenity's dialog for a person at a desktop, the line chooser for a
// bare terminal and for every script.
#include "driver/file_chooser.h"
#include "driver/line_chooser.h"
#include "driver/zenity_chooser.h"

namespace quorvanta {

FileChooser& platform_chooser() {
  static LineChooser line_chooser;
  static ZenityChooser zenity_chooser;
  if (zenity_chooser_usable()) return zenity_chooser;
  return line_chooser;
}

}  // namespace quorvanta
