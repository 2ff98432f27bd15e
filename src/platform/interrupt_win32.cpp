// Windows has none of these signals: Ctrl-C and a closed console window are
// console control events, which this registry does not handle (yet). It keeps
// the interface the file layer uses and does nothing.
#include "platform/interrupt.h"

namespace quorvanta::platform {

void interrupt_cleanup_install() {}

int interrupt_cleanup_add(const std::string&) { return -1; }

void interrupt_cleanup_remove(int& slot) { slot = -1; }

InterruptDeferral::InterruptDeferral() = default;

InterruptDeferral::~InterruptDeferral() = default;

}  // namespace quorvanta::platform
