// The command line of `quorvanta`, the front end for scripts and build
// pipelines:
//
//   quorvanta create [-q|-v] [-f] [-z] [--no-checksum] [--no-verify]
//                    [--refuse-unrelated] [-j N] [--stats] OLD NEW PATCH
//   quorvanta apply  [-q|-v] [-f] [--require-checksum] OLD NEW PATCH
//   quorvanta info   [--json] PATCH
//   quorvanta -h | --help | -V | --version
//
// Options may stand anywhere after the program name, short ones may be
// grouped ("-qf"), and "--" ends the options so that a file name may begin
// with "-". A bare "-" names standard input where the command reads a file
// and standard output where it writes one; at most one path may be "-".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvanta {

enum class CliCommand { create, apply, info, help, version };

// How much a run says on standard error besides its errors.
enum class CliVerbosity {
  quiet,    // -q: nothing but why a run failed
  normal,   // progress and a one-line summary, where standard error is a terminal
  verbose,  // -v: also the phase messages and the names, wherever it goes
};

struct CliOptions {
  CliCommand command = CliCommand::help;
  // create and apply: OLD, NEW, PATCH; info: PATCH.
  std::vector<std::string> paths;
  CliVerbosity verbosity = CliVerbosity::normal;
  bool force = false;             // -f: replace an output that already exists
  bool verify = true;             // create: re-apply the patch before committing it (--no-verify: off)
  bool checksum = true;           // create: record the checksum fields (--no-checksum: off)
  bool gzip = false;              // create -z: write the patch gzip-compressed
  bool refuse_unrelated = false;  // create: fail when the files have nothing in common
  bool require_checksum = false;  // apply: refuse a patch without checksum fields
  bool json = false;              // info: one JSON object on standard output
  std::uint32_t threads = 0;      // create: -j N / --threads N, at most; 0: one per processor core
  bool stats = false;             // create: --stats, the time of each phase on standard error

  bool quiet() const { return verbosity == CliVerbosity::quiet; }
  bool verbose() const { return verbosity == CliVerbosity::verbose; }
};

// The path that names a standard stream.
inline constexpr const char* kStandardStream = "-";

// The options, or, for a command line that makes no sense, nullopt with
// `error` set to one line saying what is wrong (for the usage message).
std::optional<CliOptions> cli_parse(std::span<const std::string> args, std::string& error);

// The help text (-h) and the one-line hint shown after a usage error.
extern const char* const kCliHelp;
extern const char* const kCliUsageHint;

}  // namespace quorvanta
