#include "driver/flows.h"
#include "driver/mode.h"
#include "frontend/console.h"
#include "frontend/display_name.h"

namespace quorvanta {

std::string completion_text(std::string_view done, const std::string& path, std::uint64_t size) {
  // Digits in groups of three, so a size is read at a glance.
  std::string digits = std::to_string(size);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  std::string text(done);
  text.append("\n\"").append(display_name(path)).append("\" was written: ").append(grouped);
  return text.append(size == 1 ? " byte." : " bytes.");
}

void run_program(const char* program_name, FileChooser& chooser) {
  Mode mode = select_mode(program_name != nullptr ? program_name : "");
  PatchJob job;
  report_text(mode_banner(mode));
  pause_ms(1000);
  if (mode == Mode::create) run_create_mode(job, chooser);
  run_apply_mode(job, chooser);
}

}  // namespace quorvanta
