// The three commands of `quorvanta` over the engines.
//
//   create  opens OLD and NEW, writes the patch to a pending output, (unless
//           --no-verify) re-applies it from that output and compares the
//           result with NEW, and only then commits it to PATCH.
//   apply   reads the trailer of PATCH, opens OLD, and rebuilds NEW through
//           the apply engine with all its checks (size, checksums when the
//           patch records them, damage); NEW is committed only when whole.
//   info    prints (on standard output) what PATCH records and rebuilds.
//
// An output that already exists is refused without -f, an output that is
// one of the command's inputs is refused always (it would be lost), and a
// folder is never an output. A character device or a FIFO as an output is
// written into once the output is whole (no temporary file, no rename).
//   apply --test runs every check of apply and the whole rebuild, and
//           writes nothing. Every failure ends through `fatal` (status 1);
// success through `finish_process` (status 0).
#pragma once

#include "cli/cli_console.h"
#include "cli/cli_options.h"

namespace quorvanta {

[[noreturn]] void cli_run(const CliOptions& options, CliConsole& console);

}  // namespace quorvanta
