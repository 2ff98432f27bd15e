/*
 * Turns the argument list into one CliOptions or one line of error text. A first pass over the
 * arguments mostly records: options go into flags, everything else into words, and a thread count
 * is checked on the spot. Unless help or version was asked for, the checks that need the whole
 * line follow, as options may stand before the command they belong to: command, number of paths,
 * foreign options, contradictions, and paths that name a standard stream. The flags kept in Seen
 * reach the result only when all of these have passed, and the first failure ends the parse.
 */
#include "cli/cli_options.h"

#include <string_view>

#include "frontend/display_name.h"

namespace quorvanta {

const char* const kCliHelp =
    "Usage: quorvanta create [OPTIONS] OLD NEW PATCH\n"
    "       quorvanta apply [OPTIONS] OLD NEW PATCH\n"
    "       quorvanta info [--json] PATCH\n"
    "\n"
    "Makes and applies byte-level patches of single files.\n"
    "\n"
    "  create   write PATCH, from which NEW can be rebuilt wherever OLD is\n"
    "  apply    rebuild NEW from OLD and PATCH\n"
    "  info     show what PATCH records and rebuilds (on standard output)\n"
    "\n"
    "Options:\n"
    "  -q                  quiet: nothing on standard error unless the run fails\n"
    "  -v, --verbose       show each step and the names of the files\n"
    "  -f                  replace an output file that already exists\n"
    "  -z, --gzip          create: write PATCH gzip-compressed (apply reads both)\n"
    "  --no-checksum       create: no CRC-32 fields (the interactive tool's patch)\n"
    "  --checksum          create: record the CRC-32 of OLD and NEW (the default)\n"
    "  --no-verify         create: save PATCH without re-applying it first\n"
    "  --refuse-unrelated  create: fail when OLD and NEW have nothing in common\n"
    "  -j N, --threads N   create: index OLD on at most N threads (default: one\n"
    "                      per processor core), on one when that comes to fewer\n"
    "                      than six or OLD is small; the patch is the same for\n"
    "                      every N\n"
    "  --stats             create: show the time each phase took\n"
    "  --require-checksum  apply: refuse a patch that records no CRC-32 fields\n"
    "  --json              info: print the facts as one JSON object\n"
    "  -h, --help          show this help\n"
    "  -V, --version       show the version\n"
    "  --                  end of options (for file names that begin with \"-\")\n"
    "\n"
    "A path \"-\" is standard input where a file is read (OLD, NEW of create, PATCH\n"
    "of apply and info) and standard output where one is written (PATCH of create,\n"
    "NEW of apply); one path at most.\n"
    "An output reaches its path only when complete. Exit status: 0 done,\n"
    "1 failed, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  quorvanta create -z app-1.0.bin app-1.1.bin app.patch.gz\n"
    "  quorvanta apply app-1.0.bin app-1.1.bin app.patch.gz\n"
    "  quorvanta info --json app.patch.gz\n";

const char* const kCliUsageHint = "Try 'quorvanta --help' for more information.\n";

namespace {

// path_count is the exact number of paths, and the wording of the usage error also depends on
// whether it is 3.
struct Command {
  std::string_view name;
  CliCommand command;
  std::size_t path_count;
};

constexpr Command kCommands[] = {
    {"create", CliCommand::create, 3},
    {"apply", CliCommand::apply, 3},
    {"info", CliCommand::info, 1},
};

// Long options that belong to one command, as given on the line.
struct Seen {
  bool no_verify = false;
  // Kept as two flags instead of one value that the last option wins, so that cli_parse can refuse
  // the pair in either order.
  bool checksum = false;
  bool no_checksum = false;
  bool gzip = false;
  bool refuse_unrelated = false;
  bool require_checksum = false;
  bool json = false;
  bool threads = false;
  bool stats = false;
  bool quiet = false;
  bool verbose = false;
};

// The first option given that does not belong to `command`, or nullptr.
const char* foreign_option(const Seen& seen, const CliOptions& options) {
  const bool create = options.command == CliCommand::create;
  const bool apply = options.command == CliCommand::apply;
  const bool info = options.command == CliCommand::info;
  // The tests run in this fixed order, so with several foreign options the one named is the first
  // here, not the first on the line: `apply --stats -z` names -z.
  if (!create) {
    if (seen.no_verify) return "--no-verify is an option of create only";
    if (seen.checksum) return "--checksum is an option of create only";
    if (seen.no_checksum) return "--no-checksum is an option of create only";
    if (seen.gzip) return "-z is an option of create only (apply and info read compressed patches as they are)";
    if (seen.refuse_unrelated) return "--refuse-unrelated is an option of create only";
    if (seen.threads) return "-j is an option of create only";
    if (seen.stats) return "--stats is an option of create only";
  }
  if (!apply && seen.require_checksum) return "--require-checksum is an option of apply only";
  if (!info && seen.json) return "--json is an option of info only";
  // -f has no flag in Seen because the parse writes it straight to the options. -q and -v are not
  // tested here, so info takes them too.
  if (info && options.force) return "-f is an option of create and apply only";
  return nullptr;
}

// A thread count of 1 to 1024.
std::optional<std::uint32_t> thread_count(std::string_view text) {
  // Four digits at most keep the value at 9999 or below, so the sum can't overflow. Leading zeros
  // count as digits: 0008 is 8 threads, but 00008 is refused.
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint32_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
  }
  if (value < 1 || value > 1024) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CliOptions> cli_parse(std::span<const std::string> args, std::string& error) {
  CliOptions options;
  Seen seen;
  std::vector<std::string> words;  // the command and the paths, in order
  bool help = false;
  bool version = false;
  bool options_ended = false;
  bool threads_next = false;  // the argument after -j or --threads is the count
  auto take_threads = [&](std::string_view text) {
    std::optional<std::uint32_t> count = thread_count(text);
    if (!count) error = "-j needs a number of threads from 1 to 1024, not '" + display_name(std::string(text)) + "'";
    // A bad count leaves 0 here, which would mean the default, but each caller stops at the false
    // returned, so that 0 never reaches a result.
    options.threads = count.value_or(0);
    seen.threads = true;
    return count.has_value();
  };
  for (const std::string& arg : args) {
    // Comes before the other tests, so the argument after -j is taken as the count whatever it
    // looks like: in `-j -- create` the -- fails as a number.
    if (threads_next) {
      threads_next = false;
      if (!take_threads(arg)) return std::nullopt;
    } else if (options_ended || arg.size() < 2 || arg[0] != '-') {
      // A lone - and an empty argument are shorter than two characters and so count as words; an
      // empty path is refused further down.
      words.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--verbose") {
      seen.verbose = true;
    } else if (arg == "--no-verify") {
      seen.no_verify = true;
    } else if (arg == "--checksum") {
      seen.checksum = true;
    } else if (arg == "--no-checksum") {
      seen.no_checksum = true;
    } else if (arg == "--gzip") {
      seen.gzip = true;
    } else if (arg == "--refuse-unrelated") {
      seen.refuse_unrelated = true;
    } else if (arg == "--require-checksum") {
      seen.require_checksum = true;
    } else if (arg == "--json") {
      seen.json = true;
    } else if (arg == "--stats") {
      seen.stats = true;
    } else if (arg == "--threads") {
      threads_next = true;
    } else if (arg.starts_with("--threads=")) {
      // The prefix --threads= is 10 characters long. With nothing after it the count is empty,
      // which thread_count refuses.
      if (!take_threads(std::string_view(arg).substr(10))) return std::nullopt;
    } else if (arg[1] == '-') {
      // The tests for the known long names come first, and they match in full only; an
      // abbreviation such as --verb ends here instead of being read as a group of letters.
      error = "unknown option '" + display_name(arg) + "'";
      return std::nullopt;
    } else {
      const std::string_view letters = std::string_view(arg).substr(1);
      for (std::size_t i = 0; i < letters.size(); ++i) {
        const char letter = letters[i];
        if (letter == 'j') {
          // "-j 8" or "-j8" (also at the end of a group: "-qj8").
          if (i + 1 == letters.size()) {
            threads_next = true;
          } else if (!take_threads(letters.substr(i + 1))) {
            return std::nullopt;
          }
          // The rest of the group was the count. Without leaving the loop, the 8 of -qj8 would
          // next be looked up as an option letter.
          break;
        }
        switch (letter) {
          case 'q': seen.quiet = true; break;
          case 'v': seen.verbose = true; break;
          case 'f': options.force = true; break;
          case 'z': seen.gzip = true; break;
          case 'h': help = true; break;
          case 'V': version = true; break;
          default: error = "unknown option '-" + display_name(std::string(1, letter)) + "'"; return std::nullopt;
        }
      }
    }
  }
  if (threads_next) {
    error = "-j needs a number of threads";
    return std::nullopt;
  }
  // Help and version win over everything else, as a person asking for them
  // wants them whatever else the line holds.
  if (help || version) {
    // With both given, help is chosen. This returns before the words are looked at, so neither
    // needs a command, and paths stays empty even when the line holds some.
    options.command = help ? CliCommand::help : CliCommand::version;
    return options;
  }
  if (words.empty()) {
    error = "no command given";
    return std::nullopt;
  }
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (words[0] == candidate.name) command = &candidate;
  }
  if (command == nullptr) {
    error = "unknown command '" + display_name(words[0]) + "'";
    return std::nullopt;
  }
  options.command = command->command;
  options.paths.assign(words.begin() + 1, words.end());
  if (options.paths.size() != command->path_count) {
    // For `create a b` this reads: create needs OLD NEW PATCH (2 file names given).
    error = std::string(command->name) + (command->path_count == 3 ? " needs OLD NEW PATCH" : " needs PATCH") + " (" +
            std::to_string(options.paths.size()) + " file names given)";
    return std::nullopt;
  }
  // Has to wait until options.command is set, since foreign_option compares against it; until then
  // it holds its default, help.
  if (const char* foreign = foreign_option(seen, options)) {
    error = foreign;
    return std::nullopt;
  }
  if (seen.quiet && seen.verbose) {
    error = "-q and -v can't be given together";
    return std::nullopt;
  }
  if (seen.checksum && seen.no_checksum) {
    error = "--checksum and --no-checksum can't be given together";
    return std::nullopt;
  }
  std::size_t streams = 0;
  for (const std::string& path : options.paths) {
    if (path.empty()) {
      error = "an empty file name";
      return std::nullopt;
    }
    // The text alone decides, so a - after -- is a standard stream as well, while a file of that
    // name can be given as ./- instead.
    if (path == kStandardStream) ++streams;
  }
  if (streams > 1) {
    error = "only one of the files may be '-' (standard input or output)";
    return std::nullopt;
  }
  options.verbosity = seen.quiet ? CliVerbosity::quiet : seen.verbose ? CliVerbosity::verbose : CliVerbosity::normal;
  options.verify = !seen.no_verify;
  // --checksum changes nothing here, as recording is the default; it only takes part in the checks
  // above.
  options.checksum = !seen.no_checksum;
  options.gzip = seen.gzip;
  options.refuse_unrelated = seen.refuse_unrelated;
  options.require_checksum = seen.require_checksum;
  options.json = seen.json;
  options.stats = seen.stats;
  return options;
}

}  // namespace quorvanta
