// Console control events that end the process remove the registered files
// first: Ctrl-C, Ctrl-Break, the console window closed, logoff, shutdown.
//
// Windows runs a console control handler on a thread of its own while the
// program goes on, so the registry is guarded by a lock instead of by held
// back signals. The handler takes the lock and keeps it: the program then
// can neither create nor rename an output any more, and the process ends
// when the handler hands the event on to the system's default handler.
// Temporary outputs are opened sharing deletion, so they can be removed
// while the program still holds them open.
#include "platform/interrupt.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace quorvanta::platform {
namespace {

constexpr int kSlots = 32;
char* registered[kSlots];

CRITICAL_SECTION& registry_lock() {
  static CRITICAL_SECTION lock = [] {
    CRITICAL_SECTION made;
    InitializeCriticalSection(&made);
    return made;
  }();
  return lock;
}

}  // namespace

int interrupt_handle_console_event(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  EnterCriticalSection(&registry_lock());  // kept: the process is ending
  for (char*& path : registered) {
    if (path != nullptr) DeleteFileA(path);
  }
  return FALSE;  // the default handler ends the process
}

namespace {
BOOL WINAPI console_event_handler(DWORD event) { return interrupt_handle_console_event(event); }
}  // namespace

void interrupt_cleanup_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  registry_lock();
  SetConsoleCtrlHandler(console_event_handler, TRUE);
}

void broken_pipe_fails_writes() {}

int interrupt_cleanup_add(const std::string& path) {
  EnterCriticalSection(&registry_lock());
  int found = -1;
  for (int slot = 0; slot < kSlots && found < 0; ++slot) {
    if (registered[slot] != nullptr) continue;
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (copy == nullptr) break;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    registered[slot] = copy;
    found = slot;
  }
  LeaveCriticalSection(&registry_lock());
  return found;
}

void interrupt_cleanup_remove(int& slot) {
  if (slot < 0 || slot >= kSlots) return;
  EnterCriticalSection(&registry_lock());
  std::free(registered[slot]);
  registered[slot] = nullptr;
  LeaveCriticalSection(&registry_lock());
  slot = -1;
}

InterruptDeferral::InterruptDeferral() { EnterCriticalSection(&registry_lock()); }

InterruptDeferral::~InterruptDeferral() { LeaveCriticalSection(&registry_lock()); }

}  // namespace quorvanta::platform
