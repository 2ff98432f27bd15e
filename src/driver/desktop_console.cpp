#include "driver/desktop_console.h"

#include <cstdlib>

namespace quorvanta {

void DesktopConsole::end_process(int status) {
  inner_.end_process(status);
  std::abort();  // an inner console's end_process never returns
}

}  // namespace quorvanta
