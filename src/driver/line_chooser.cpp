#include "driver/line_chooser.h"

#include <string>
#include <utility>

#include "common/console.h"
#include "common/display_name.h"
#include "common/limits.h"
#include "driver/file_prompt.h"

namespace quorvanta {
namespace {

constexpr const char* kInputEnded = "Standard input ended before a file was chosen for \"%s\".\n";

}  // namespace

bool LineChooser::choose(std::string& path, const std::string& title) {
  Console& io = console();
  bool terminal = io.input_is_terminal();
  if (terminal) {
    std::string ask = display_name(title);
    if (!path.empty()) ask += " [" + display_name(path) + "]";
    io.write(ask + ": ");
  }
  std::string line;
  bool too_long = false;
  bool read_any = false;
  for (;;) {
    int byte = io.read_char();
    if (byte < 0) {
      if (terminal) {
        // Ctrl-D leaves the cursor after the question; end its line.
        io.write("\n");
        return false;
      }
      if (!read_any) fatal(kInputEnded, title.c_str());
      break;
    }
    read_any = true;
    if (byte == '\n') break;
    if (line.size() < kMaxPathLength) {
      line += static_cast<char>(byte);
    } else {
      too_long = true;
    }
  }
  if (too_long) return false;
  if (line.empty()) return !path.empty();
  path = std::move(line);
  return true;
}

}  // namespace quorvanta
