// Temporary files that must not outlive an interrupted run.
//
// On Windows the same is done for the console control events (Ctrl-C, the
// console window closed, logoff, shutdown); see interrupt_win32.cpp.
//
// A run can be ended from outside while an output is half written: the user
// closes the terminal (SIGHUP), presses Ctrl-C (SIGINT) or Ctrl-\ (SIGQUIT),
// the system asks it to stop (SIGTERM), or the console it reports to goes
// away (SIGPIPE). `interrupt_cleanup_install` makes each of these first
// remove every file registered here and then end the process the way the
// signal would have, so the caller still sees what ended it. A signal the
// process was started with ignored (nohup, a background job) stays ignored.
//
// It also ignores SIGXFSZ: a write past the file size limit (ulimit -f) then
// fails like any other write, and the file layer reports it, instead of the
// process being killed in the middle of the write.
//
// The registry is read by the signal handler, so registering and removing
// are done with those signals held back (`InterruptDeferral`) around the
// creation, renaming or removal of the file they describe: a signal then
// never finds a file that exists but is not registered.
#pragma once

#include <string>

namespace quorvanta::platform {

// Installs the handlers once; later calls do nothing.
void interrupt_cleanup_install();

// For a program whose results go to standard output: a write to a pipe
// whose reader has gone fails (EPIPE) instead of ending the process by
// SIGPIPE, so the program reports it as a failed write and ends as after
// any failure. Before interrupt_cleanup_install, which then leaves SIGPIPE
// ignored. Nothing on Windows, where such a write simply fails.
void broken_pipe_fails_writes();

// Registers a file to remove when a signal ends the process. Returns its
// slot, or -1 when it could not be registered (the registry is full).
int interrupt_cleanup_add(const std::string& path);
// Forgets the file in `slot` (nothing for -1) and sets `slot` to -1.
void interrupt_cleanup_remove(int& slot);

#ifdef _WIN32
// The console control handler itself (Ctrl-C, Ctrl-Break, the window
// closed, logoff, shutdown): removes every registered file and returns 0 so
// that the system's default handler ends the process. Public for tests.
int interrupt_handle_console_event(unsigned long event);
#endif

// Holds the signals above back for the scope of one object; they are acted
// on when the outermost deferral ends.
class InterruptDeferral {
 public:
  InterruptDeferral();
  ~InterruptDeferral();
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;
};

}  // namespace quorvanta::platform
