// What every front end that owns a process sets up first, the same way.
#pragma once

namespace quorvanta {

// Failed allocations end the run with "Out of memory.\n"; memory freed is
// kept for reuse within the run; the signals that end the process from
// outside (and a closed console window on Windows) first remove pending
// outputs; input files are mapped, guarded against being cut short while
// they are read (platform/mapping.h); and every end of the run through the
// console (`fatal`, `finish_process`) discards the outputs not committed;
// and a Windows console shows the names and messages as UTF-8.
// Once, at the start of `main`.
void process_setup();

}  // namespace quorvanta
