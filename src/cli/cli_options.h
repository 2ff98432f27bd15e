// The command line of `quorvanta`, the front end for scripts and build
// pipelines:
//
//   quorvanta create [-q] [-f] [--no-verify] [--checksum] [-j N] [--stats] OLD NEW PATCH
//   quorvanta apply  [-q] [-f] OLD NEW PATCH
//   quorvanta info   [-q] PATCH
//   quorvanta -h | --help | --version
//
// Options may stand anywhere after the program name, short ones may be
// grouped ("-qf"), and "--" ends the options so that a file name may begin
// with "-". A bare "-" is a file name too; nothing reads standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvanta {

enum class CliCommand { create, apply, info, help, version };

struct CliOptions {
  CliCommand command = CliCommand::help;
  // create and apply: OLD, NEW, PATCH; info: PATCH.
  std::vector<std::string> paths;
  bool quiet = false;     // -q: no progress, no messages but the one saying why a run failed
  bool force = false;     // -f: replace an output that already exists
  bool verify = true;     // create: re-apply the patch before committing it (--no-verify: off)
  bool checksum = false;  // create: record the CRC-32 fields in the trailer
  std::uint32_t threads = 0;  // create: -j N / --threads N; 0: one per processor core
  bool stats = false;         // create: --stats, the time of each phase on standard error
};

// The options, or, for a command line that makes no sense, nullopt with
// `error` set to one line saying what is wrong (for the usage message).
std::optional<CliOptions> cli_parse(std::span<const std::string> args, std::string& error);

// The help text (-h) and the one-line hint shown after a usage error.
extern const char* const kCliHelp;
extern const char* const kCliUsageHint;

}  // namespace quorvanta
