/*
 * Compares the end of the program's name with three exact spellings to pick a mode, which then
 * picks the banner.
 */
#include "driver/mode.h"

namespace quorvanta {

Mode select_mode(std::string_view program_name) {
  // Without this, size() - 10 would wrap around.
  if (program_name.size() < 10) return Mode::apply;
  std::string_view tail = program_name.substr(program_name.size() - 10);
  if (tail == "create.exe" || tail == "Create.exe" || tail == "CREATE.EXE") return Mode::create;
  return Mode::apply;
}

const char* mode_banner(Mode mode) {
  return mode == Mode::create ? "Quorvanta - This will CREATE a patch...\n\n"
                              : "Quorvanta - This will APPLY a patch...\n\n";
}

}  // namespace quorvanta
