#include "cli/cli_options.h"

#include <string_view>

#include "common/display_name.h"

namespace quorvanta {

const char* const kCliHelp =
    "Usage: quorvanta create [-q] [-f] [--no-verify] [--checksum] [-j N] [--stats] OLD NEW PATCH\n"
    "       quorvanta apply [-q] [-f] OLD NEW PATCH\n"
    "       quorvanta info PATCH\n"
    "\n"
    "Makes and applies byte-level patches of single files.\n"
    "\n"
    "  create   write PATCH, from which NEW can be rebuilt wherever OLD is\n"
    "  apply    rebuild NEW from OLD and PATCH\n"
    "  info     show what PATCH records and rebuilds (on standard output)\n"
    "\n"
    "  -q           quiet: no progress, no messages unless the run fails\n"
    "  -f           replace an output file that already exists\n"
    "  --no-verify  create: save the patch without re-applying it first\n"
    "  --checksum   create: also record the CRC-32 of OLD and NEW, so that\n"
    "               applying the patch checks both\n"
    "  -j N, --threads N\n"
    "               create: use N threads (default: one per processor\n"
    "               core); the patch is the same for every N\n"
    "  --stats      create: show the time each phase took\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n"
    "  --           end of options (for file names that begin with \"-\")\n"
    "\n"
    "An output reaches its path only when complete. Exit status: 0 done,\n"
    "1 failed, 2 usage error.\n";

const char* const kCliUsageHint = "Try 'quorvanta --help' for more information.\n";

namespace {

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

// A thread count of 1 to 1024.
std::optional<std::uint32_t> thread_count(std::string_view text) {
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
  std::vector<std::string> words;  // the command and the paths, in order
  bool no_verify = false;
  bool help = false;
  bool version = false;
  bool options_ended = false;
  bool threads_given = false;
  bool threads_next = false;  // the argument after -j or --threads is the count
  auto take_threads = [&](std::string_view text) {
    std::optional<std::uint32_t> count = thread_count(text);
    if (!count) error = "-j needs a number of threads from 1 to 1024, not '" + std::string(text) + "'";
    options.threads = count.value_or(0);
    threads_given = true;
    return count.has_value();
  };
  for (const std::string& arg : args) {
    if (threads_next) {
      threads_next = false;
      if (!take_threads(arg)) return std::nullopt;
    } else if (options_ended || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--no-verify") {
      no_verify = true;
    } else if (arg == "--checksum") {
      options.checksum = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--threads") {
      threads_next = true;
    } else if (arg.starts_with("--threads=")) {
      if (!take_threads(std::string_view(arg).substr(10))) return std::nullopt;
    } else if (arg[1] == '-') {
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
          break;
        }
        switch (letter) {
          case 'q': options.quiet = true; break;
          case 'f': options.force = true; break;
          case 'h': help = true; break;
          default:
            error = "unknown option '-" + display_name(std::string(1, letter)) + "'";
            return std::nullopt;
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
    error = std::string(command->name) + (command->path_count == 3 ? " needs OLD NEW PATCH" : " needs PATCH") +
            " (" + std::to_string(options.paths.size()) + " file names given)";
    return std::nullopt;
  }
  if ((no_verify || options.checksum || threads_given || options.stats) && options.command != CliCommand::create) {
    error = std::string(no_verify ? "--no-verify" : options.checksum ? "--checksum" : threads_given ? "-j" : "--stats") +
            " is an option of create only";
    return std::nullopt;
  }
  if (options.force && options.command == CliCommand::info) {
    error = "-f is an option of create and apply only";
    return std::nullopt;
  }
  for (const std::string& path : options.paths) {
    if (path.empty()) {
      error = "an empty file name";
      return std::nullopt;
    }
  }
  options.verify = !no_verify;
  return options;
}

}  // namespace quorvanta
