/*
 * Decides whether a command line is one of the tree commands and, if so, parses it, runs it and
 * turns the outcome into an exit code. tree_cli_main returns nullopt for whatever it does not
 * take; otherwise it puts the command word first, parse builds a checked TreeOptions, and run
 * carries that out with the tree library. Commands that write a bundle, plan or part open the
 * output first and commit it once the work is done, so an exception skips the commit. Failures
 * travel as exceptions: Usage ends as exit code 2, an Error from run as 1.
 */
#include "cli/tree_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "cli/cli_console.h"
#include "cli/cli_messages.h"
#include "common/error.h"
#include "common/output_file.h"
#include "frontend/display_name.h"
#include "frontend/process_setup.h"
#include "jobs/standard_streams.h"
#include "platform/platform.h"
#include "tree/tree_apply.h"
#include "tree/tree_bundle.h"
#include "tree/tree_create.h"
#include "tree/tree_error.h"

namespace quorvanta {

const char* const kTreeCliHelp =
    "\n"
    "Release trees: one bundle turns a folder tree into another, all or nothing.\n"
    "  quorvanta create-tree [-q|-v] [-f] [-j N] [--ignore GLOB]... OLD_DIR NEW_DIR\n"
    "                        BUNDLE\n"
    "  quorvanta apply-tree [-q|-v] [-j N] [--to NEW_DIR] DIR BUNDLE\n"
    "  quorvanta apply-tree --rollback [--to NEW_DIR] DIR\n"
    "  quorvanta verify-tree [-q|-v] [-j N] DIR BUNDLE\n"
    "  quorvanta info [--json] BUNDLE\n"
    "  quorvanta create-tree --plan PLAN [-j N] [--ignore GLOB]... OLD_DIR NEW_DIR\n"
    "  quorvanta create-tree --job N PLAN OLD_DIR NEW_DIR PARTS_DIR\n"
    "  quorvanta assemble [-f] [-j N] PLAN PARTS_DIR BUNDLE\n"
    "\n"
    "  create-tree  write BUNDLE, which turns OLD_DIR into NEW_DIR\n"
    "  apply-tree   turn DIR into the new tree, all or nothing, also across a crash\n"
    "  verify-tree  every check of apply-tree, nothing written\n"
    "  info         every entry of BUNDLE and its operation\n"
    "  assemble     pack the parts the jobs of a plan wrote into BUNDLE\n"
    "\n"
    "  -j N                the threads that hash, pair, make and stage files; the\n"
    "                      bundle is the same for every N\n"
    "  --ignore GLOB       create-tree: leave out matching names (no '/': any\n"
    "                      entry's own name; with '/': its whole path) and what\n"
    "                      is beneath them\n"
    "  --to NEW_DIR        apply-tree: build the new tree in NEW_DIR beside DIR,\n"
    "                      unchanged files linked where the file system allows\n"
    "  --rollback          apply-tree: undo an update of DIR that was cut short\n"
    "  --plan PLAN         create-tree: write the jobs of the bundle to PLAN\n"
    "  --job N             create-tree: run job N of PLAN, into PARTS_DIR/N.part\n";

namespace {

namespace tree = quorvanta::tree;

const char* const kUsage = "Try 'quorvanta --help' for more information.\n";

// One value per way of running, not per command word: create-tree becomes create, plan or job, and
// apply-tree becomes apply or rollback, depending on the options given with them.
enum class TreeCommand { create, plan, job, assemble, apply, rollback, verify, info };

// What parse hands to run. The meaning of each place in paths depends on command, and parse has
// already checked their number, so run indexes them without checking again.
struct TreeOptions {
  TreeCommand command = TreeCommand::create;
  std::vector<std::string> paths;
  CliVerbosity verbosity = CliVerbosity::normal;
  bool force = false;
  bool json = false;
  // 0 stands for no -j given; number_of never returns 0, so the two can't be confused.
  std::uint32_t threads = 0;
  std::vector<std::string> ignore;
  // The file that create-tree --plan writes. A job and assemble read their plan from paths[0]
  // instead, and this stays empty for them.
  std::string plan;
  // Counts from 1; 0 when --job was not given.
  std::size_t job = 0;
  std::string to;
};

// Thrown by parse for a command line that can't be used. It isn't an Error, so the handler around
// parse in tree_cli_main is the one that catches it and adds the hint.
struct Usage {
  std::string error;
};

// Reads plain decimal digits, with no sign or space, and gives nullopt for anything outside 1 to
// largest. For "1024" the value grows 1, 10, 102, 1024; "0" and "1k" are refused.
std::optional<std::uint32_t> number_of(std::string_view text, std::uint32_t largest) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the loop below can't overflow
  // and the range needs checking just once, at the end.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
  }
  if (value < 1 || value > largest) return std::nullopt;
  return value;
}

// The command line of a tree command; throws Usage.
TreeOptions parse(std::span<const std::string> args, std::string_view command) {
  TreeOptions options;
  bool quiet = false;
  bool verbose = false;
  bool rollback = false;
  bool job_given = false;
  bool threads_given = false;
  std::vector<std::string> words;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i on to the option's value, so the loop doesn't look at it again. The value may begin
    // with '-', which lets "--plan -" name standard output.
    auto value = [&](const char* option) -> std::string {
      if (i + 1 >= args.size()) throw Usage{std::string(option) + " needs a value"};
      return args[++i];
    };
    // Shared by -j N, -jN, --threads N and --threads=N, so one range and one message hold for all
    // four spellings.
    auto threads = [&](std::string_view text) {
      std::optional<std::uint32_t> count = number_of(text, 1024);
      if (!count) throw Usage{"-j needs a number of threads from 1 to 1024, not '" + display_name(text) + "'"};
      options.threads = *count;
      threads_given = true;
    };
    // A lone '-' is too short to be an option and counts as a word, as does an empty argument,
    // which is refused further down. After "--" everything is a word.
    if (ended || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
    } else if (arg == "--") {
      ended = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--rollback") {
      rollback = true;
    } else if (arg == "--ignore") {
      options.ignore.push_back(value("--ignore"));
    } else if (arg.starts_with("--ignore=")) {
      options.ignore.push_back(arg.substr(9));
    } else if (arg == "--plan") {
      options.plan = value("--plan");
    } else if (arg == "--job") {
      const std::string text = value("--job");
      std::optional<std::uint32_t> job = number_of(text, 999999999);
      if (!job) throw Usage{"--job needs a job number from 1, not '" + display_name(text) + "'"};
      options.job = *job;
      job_given = true;
    } else if (arg == "--to") {
      options.to = value("--to");
      if (options.to.empty()) throw Usage{"--to needs the name of a folder"};
    } else if (arg == "--threads") {
      threads(value("--threads"));
    } else if (arg.starts_with("--threads=")) {
      // "--threads=" is 10 characters long, so its value starts at index 10; for "--ignore=" above
      // it is 9. An empty value is refused by number_of.
      threads(std::string_view(arg).substr(10));
    } else if (arg[1] == '-') {
      throw Usage{"unknown option '" + display_name(arg) + "'"};
    } else {
      // Short options can share one dash: -qf is -q and -f.
      const std::string_view letters = std::string_view(arg).substr(1);
      for (std::size_t k = 0; k < letters.size(); ++k) {
        const char letter = letters[k];
        if (letter == 'j') {
          // -j takes the rest of the cluster as its number and so ends it: -qj8 is -q and 8
          // threads. With nothing after the j, the next argument is the number; the temporary
          // string behind the view lives until the call returns.
          threads(k + 1 < letters.size() ? letters.substr(k + 1) : std::string_view(value("-j")));
          break;
        }
        switch (letter) {
          case 'q': quiet = true; break;
          case 'v': verbose = true; break;
          case 'f': options.force = true; break;
          default: throw Usage{"unknown option '-" + display_name(std::string(1, letter)) + "'"};
        }
      }
    }
  }
  if (quiet && verbose) throw Usage{"-q and -v can't be given together"};
  options.verbosity = quiet ? CliVerbosity::quiet : verbose ? CliVerbosity::verbose : CliVerbosity::normal;
  // The command word is the first word; the rest are the paths.
  words.erase(words.begin());
  options.paths = words;
  // These two go together: how many paths this way of running takes, and what the message calls
  // them.
  std::size_t wanted = 0;
  const char* names = "";
  if (command == "create-tree") {
    if (!options.plan.empty() && job_given) {
      options.command = TreeCommand::job;
    } else if (job_given) {
      options.command = TreeCommand::job;
    } else if (!options.plan.empty()) {
      options.command = TreeCommand::plan;
    }
    if (options.command == TreeCommand::job) {
      // --job alone selects the job; a --plan beside it is refused rather than ignored, because a
      // job reads its plan from the first path.
      if (!options.plan.empty())
        throw Usage{"--job takes the plan as its first file: --job N PLAN OLD_DIR NEW_DIR PARTS_DIR"};
      wanted = 4;
      names = "PLAN OLD_DIR NEW_DIR PARTS_DIR";
    } else if (options.command == TreeCommand::plan) {
      wanted = 2;
      names = "OLD_DIR NEW_DIR";
    } else {
      wanted = 3;
      names = "OLD_DIR NEW_DIR BUNDLE";
    }
  } else if (command == "assemble") {
    options.command = TreeCommand::assemble;
    wanted = 3;
    names = "PLAN PARTS_DIR BUNDLE";
  } else if (command == "apply-tree") {
    options.command = rollback ? TreeCommand::rollback : TreeCommand::apply;
    wanted = rollback ? 1 : 2;
    names = rollback ? "DIR" : "DIR BUNDLE";
  } else if (command == "verify-tree") {
    options.command = TreeCommand::verify;
    wanted = 2;
    names = "DIR BUNDLE";
  } else {
    // Only info is left: tree_cli_main passes no other command word on to parse.
    options.command = TreeCommand::info;
    wanted = 1;
    names = "BUNDLE";
  }
  // apply-tree with a single path gives "apply-tree needs DIR BUNDLE (1 names given)".
  if (options.paths.size() != wanted) {
    throw Usage{std::string(command) + " needs " + names + " (" + std::to_string(options.paths.size()) +
                " names given)"};
  }
  for (const std::string& path : options.paths) {
    if (path.empty()) throw Usage{"an empty file name"};
  }
  // The patterns go into CreateOptions, which run fills in for these two ways of running and no
  // other.
  const bool creates = options.command == TreeCommand::create || options.command == TreeCommand::plan;
  // The loop above accepts an option whatever the command is; the checks from here on refuse it
  // where it doesn't belong, now that the way of running is known.
  if (!options.ignore.empty() && !creates) throw Usage{"--ignore is an option of create-tree only"};
  if (rollback && command != "apply-tree") throw Usage{"--rollback is an option of apply-tree only"};
  if (!options.to.empty() && command != "apply-tree") throw Usage{"--to is an option of apply-tree only"};
  if (options.json && options.command != TreeCommand::info) throw Usage{"--json is an option of info only"};
  if (!options.plan.empty() && command != "create-tree") throw Usage{"--plan is an option of create-tree only"};
  if (job_given && command != "create-tree") throw Usage{"--job is an option of create-tree only"};
  if (threads_given && (options.command == TreeCommand::rollback || options.command == TreeCommand::info)) {
    throw Usage{"-j is not an option of this command"};
  }
  if (options.force && (options.command == TreeCommand::apply || options.command == TreeCommand::rollback ||
                        options.command == TreeCommand::verify || options.command == TreeCommand::info)) {
    throw Usage{"-f is an option of create-tree and assemble only"};
  }
  // Input and output are counted together, so assemble with '-' for both PLAN and BUNDLE is
  // refused too. The file of --plan isn't among the paths and is added on its own.
  std::size_t streams = 0;
  for (const std::string& path : options.paths) streams += path == kStandardStream ? 1u : 0u;
  if (options.plan == kStandardStream) ++streams;
  if (streams > 1) throw Usage{"only one of the files may be '-' (standard input or output)"};
  return options;
}

// --- output -----------------------------------------------------------------

// Standard output, written as the bundle is made (a bundle can be larger
// than memory).
class StreamSink final : public ByteSink {
 public:
  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    int error = 0;
    if (!platform::stdout_write(data, length, error)) {
      throw_error(ErrorCode::cant_write, ErrorDetail::stdout_write_failed, kStdoutName, error);
    }
    // Counted only after the write went through, so a failed piece is never included.
    appended_ += length;
  }
  std::uint64_t appended() const override { return appended_; }
  // Bytes handed to append have already gone to standard output, so there is nothing to hold back
  // until a commit or to take back on a discard.
  void commit() override {}
  void discard() noexcept override {}

 private:
  std::string name_ = kStdoutName;
  std::uint64_t appended_ = 0;
};

// Where a command writes: the file if one is set, else standard output. sink() returns a reference
// into this object, so the Output has to stay alive while the sink is in use.
struct Output {
  std::unique_ptr<OutputFile> file;
  StreamSink stream;
  ByteSink& sink() { return file ? static_cast<ByteSink&>(*file) : stream; }
};

// Sets output.file for a path and leaves it null for '-', which is how Output knows to use
// standard output. A terminal is refused, and so is a folder, even with force; anything else that
// exists needs force.
void open_output(const std::string& path, bool force, Output& output) {
  if (path == kStandardStream) {
    if (platform::stdout_is_terminal()) {
      tree::fail_refused_target(kStdoutName, ErrorDetail::tree_output_is_terminal);
    }
    return;
  }
  struct stat status {};
  // lstat looks at a symbolic link itself, so even a link that leads nowhere counts as existing.
  // If lstat fails, it is left to the creation of the file to report a problem.
  if (::lstat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) tree::fail_refused_target(path, ErrorDetail::tree_output_is_folder);
    if (!force) tree::fail_refused_target(path, ErrorDetail::tree_output_exists);
  }
  // A failed creation is reported with errno. It is cleared first, because lstat leaves ENOENT
  // behind for a new path and that could be taken for the reason.
  errno = 0;
  output.file = OutputFile::create(path);
  if (!output.file) throw_error(ErrorCode::cant_write, ErrorDetail::cant_create_output, path, errno);
}

// Reads a file or standard input to its end into one string. Only a descriptor opened here is
// closed; standard input stays open.
std::string read_text_file(const std::string& path) {
  const bool stream = path == kStandardStream;
  const int fd = stream ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, path, errno);
  std::string text;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read broken off by a signal before it got any data is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may set errno itself.
      const int reason = errno;
      if (!stream) ::close(fd);
      tree::fail_io(stream ? kStdinName : path, ErrorDetail::tree_read_failed, reason);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!stream) ::close(fd);
  return text;
}

// A bundle to read: a file or standard input.
struct BundleSource {
  int fd = -1;
  // True only for a descriptor opened from a path; standard input is left open. The unique_ptr
  // below keeps the struct from being copied, so no second object can close the same descriptor.
  bool owned = false;
  std::string shown;
  std::unique_ptr<tree::FdBundleInput> input;
  ~BundleSource() {
    if (owned) ::close(fd);
  }
};

// Fills the source in place, since a BundleSource can be neither copied nor moved. The input is
// built last, on a descriptor that the source closes when it goes, so the source must outlive any
// reading.
void open_bundle(const std::string& path, BundleSource& source) {
  if (path == kStandardStream) {
    if (platform::stdin_is_terminal()) {
      tree::fail_refused_target(kStdinName, ErrorDetail::tree_input_is_terminal);
    }
    source.fd = 0;
    source.shown = kStdinName;
  } else {
    source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0) throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, path, errno);
    struct stat status {};
    // Opening a folder read-only succeeds, so it has to be recognised here. owned is still false
    // at this point, so the descriptor is closed by hand and the destructor won't close it again.
    if (::fstat(source.fd, &status) == 0 && S_ISDIR(status.st_mode)) {
      ::close(source.fd);
      tree::fail_not_a_bundle(path, ErrorDetail::bundle_is_folder);
    }
    source.owned = true;
    source.shown = path;
  }
  source.input = std::make_unique<tree::FdBundleInput>(source.fd, source.shown);
}

// --- progress -----------------------------------------------------------------

// The bar with the bytes done and the whole, drawn at most a few times a
// second, only where standard error is a terminal and -q was not given.
class Progress {
 public:
  Progress(const CliConsole& console, bool terminal) : shown_(terminal && !console.quiet()) {}
  tree::TreeProgress callback() {
    if (!shown_) return {};
    // The lambda holds this, so the Progress must outlive the work it is passed to; run declares
    // it before everything else.
    return [this](std::uint64_t done, std::uint64_t total) {
      // Told from the threads of the job, each as it finishes a file.
      std::lock_guard<std::mutex> guard(lock_);
      const auto now = std::chrono::steady_clock::now();
      // Skips a drawing that comes within 100 ms of the last one, except when done has reached
      // total, so the bar can end on 100 percent.
      if (done < total && now - last_ < std::chrono::milliseconds(100)) return true;
      last_ = now;
      // A total of 0 counts as finished, which also avoids a division by zero. 50 of 200 bytes
      // gives 5000 / 200 = 25.
      const std::int32_t percent = total == 0 ? 100 : static_cast<std::int32_t>(done * 100 / total);
      char bytes[64];
      std::snprintf(bytes, sizeof bytes, " %.1f / %.1f MiB", static_cast<double>(done) / 1048576.0,
                    static_cast<double>(total) / 1048576.0);
      // The carriage return puts each drawing over the previous one on the same line.
      std::string line(1, '\r');
      line += cli_progress_bar(percent);
      line += bytes;
      platform::stderr_write(line.data(), line.size());
      drawn_ = true;
      return true;
    };
  }
  // Wipes the bar with 80 spaces and goes back to the start of the line, so that what is printed
  // next doesn't mix with it. A second call does nothing. It takes no lock, so it belongs after
  // the work has returned, when no thread reports any more.
  void end() {
    if (!drawn_) return;
    const std::string blank = "\r" + std::string(80, ' ') + "\r";
    platform::stderr_write(blank.data(), blank.size());
    drawn_ = false;
  }
  // When the work throws, unwinding destroys the Progress before the handler in tree_cli_main
  // runs, so the bar is gone by the time the error message is written.
  ~Progress() { end(); }

 private:
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::mutex lock_;
};

// --- the commands ---------------------------------------------------------------

struct Counts {
  std::size_t patched = 0, copied = 0, added = 0, deleted = 0, folders = 0, links = 0, modes = 0;
};

Counts count(const tree::Manifest& manifest) {
  Counts counts;
  for (const tree::ManifestEntry& entry : manifest.entries) {
    switch (entry.operation) {
      case tree::Operation::patch: ++counts.patched; break;
      case tree::Operation::copy: ++counts.copied; break;
      case tree::Operation::add: ++counts.added; break;
      case tree::Operation::remove: ++counts.deleted; break;
      // Folders made and removed share one count, which is why counts_text says "made or removed".
      case tree::Operation::make_folder:
      case tree::Operation::remove_folder: ++counts.folders; break;
      case tree::Operation::link: ++counts.links; break;
      case tree::Operation::mode: ++counts.modes; break;
    }
  }
  return counts;
}

std::string counts_text(const Counts& counts) {
  return std::to_string(counts.patched) + " patched, " + std::to_string(counts.copied) + " copied, " +
         std::to_string(counts.added) + " added, " + std::to_string(counts.deleted) + " deleted, " +
         std::to_string(counts.folders) + " folders made or removed, " + std::to_string(counts.links) + " links, " +
         std::to_string(counts.modes) + " mode changes";
}

// Used for verbose output and for info. After the operation, an entry a with source b and 120
// bytes of data reads "a <- b (encoding, 120 bytes)", with the encoding's name in its place; parts
// that don't apply are left out.
std::string entry_line(const tree::ManifestEntry& entry) {
  std::string line = std::string(tree::operation_name(entry.operation));
  // Pads the operation name to seven columns so that the entry names line up.
  line.resize(7, ' ');
  line += cli_shown(entry.name);
  if (entry.has_source()) line += " <- " + cli_shown(entry.source);
  if (entry.new_state.kind == tree::EntryKind::link) line += " -> " + cli_shown(entry.new_state.target);
  if (entry.has_data()) {
    line += std::string(" (") + tree::delta_encoding_name(entry.encoding) + ", " + std::to_string(entry.data_size) +
            " bytes)";
  }
  return line + "\n";
}

// `info --json`: the manifest with each entry's fields named, for scripts.
nlohmann::json state_json(const tree::EntryState& state, bool old_side) {
  using nlohmann::json;
  char mode[8];
  // The permission bits go out as octal text, since JSON numbers have no octal form: 0644 becomes
  // "644". Masked to nine bits, they take at most three digits and fit the buffer.
  std::snprintf(mode, sizeof mode, "%o", state.mode & 0777u);
  switch (state.kind) {
    case tree::EntryKind::absent: return json{{"type", "absent"}};
    case tree::EntryKind::folder: return json{{"type", "folder"}, {"mode", mode}};
    case tree::EntryKind::link: return json{{"type", "link"}, {"target", state.target}};
    case tree::EntryKind::file: {
      json value{{"type", "file"}, {"mode", mode}, {"size", state.size}};
      // manifest_json passes false for the new side, so a tag appears under "old" and never under
      // "new".
      if (old_side) value["tag"] = tree::tag_hex(state.tag);
      return value;
    }
  }
  // Reached only by a kind that none of the cases names; gives a JSON null.
  return json();
}

nlohmann::json summary_json(const tree::TreeSummary& summary) {
  return nlohmann::json{{"digest", tree::digest_hex(summary.digest)},
                        {"files", summary.files},
                        {"folders", summary.folders},
                        {"links", summary.links},
                        {"bytes", summary.bytes}};
}

nlohmann::json manifest_json(const tree::Manifest& manifest) {
  using nlohmann::json;
  json entries = json::array();
  // Goes by index because the name of an entry's member is made from its place in the manifest.
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const tree::ManifestEntry& entry = manifest.entries[i];
    json value{{"path", entry.name},
               {"op", tree::operation_name(entry.operation)},
               {"old", state_json(entry.old_state, true)},
               {"new", state_json(entry.new_state, false)}};
    if (entry.has_source()) {
      value["source"] = {{"path", entry.source}, {"size", entry.source_size}, {"tag", tree::tag_hex(entry.source_tag)}};
    }
    if (entry.has_data()) {
      // An entry with data either has a member of its own or has its data in the solid member; the
      // size is the entry's own in both cases.
      value["data"] = {{"member", entry.has_member() ? tree::manifest_member_name(i) : std::string(tree::kSolidMember)},
                       {"encoding", tree::delta_encoding_name(entry.encoding)},
                       {"size", entry.data_size}};
    }
    entries.push_back(std::move(value));
  }
  json top{{"format", "quorvanta-tree"},
           {"version", tree::kManifestVersion},
           {"ignore", manifest.ignore},
           {"old_tree", summary_json(manifest.old_tree)},
           {"new_tree", summary_json(manifest.new_tree)},
           {"old_files", tree::digest_hex(manifest.old_files)},
           {"new_files", tree::digest_hex(manifest.new_files)},
           {"entries", std::move(entries)}};
  // The key is left out when there is no solid data, so a script has to test for it.
  if (manifest.solid_size != 0) top["solid"] = {{"member", tree::kSolidMember}, {"size", manifest.solid_size}};
  return top;
}

// Carries out one checked command. Each command that completes returns 0; failures leave as
// exceptions, which tree_cli_main turns into messages.
int run(const TreeOptions& options, CliConsole& console) {
  Progress progress(console, platform::stderr_is_terminal());
  switch (options.command) {
    case TreeCommand::create:
    case TreeCommand::assemble: {
      const std::string& bundle_path = options.paths[2];
      if (options.command == TreeCommand::create) {
        // Checked before open_output, so that a bundle refused for its place is never created. For
        // '-' there is no path to compare, so a separate function deals with standard output.
        if (bundle_path == kStandardStream) {
          tree::refuse_stdout_inside({options.paths[0], options.paths[1]});
        } else {
          tree::refuse_output_inside(bundle_path, {options.paths[0], options.paths[1]});
        }
      }
      Output output;
      open_output(bundle_path, options.force, output);
      tree::CreateResult result;
      if (options.command == TreeCommand::create) {
        tree::CreateOptions create;
        create.threads = options.threads;
        create.ignore = options.ignore;
        create.progress = progress.callback();
        result = tree::tree_create(options.paths[0], options.paths[1], output.sink(), create);
      } else {
        const std::string plan = read_text_file(options.paths[0]);
        result = tree::tree_assemble(plan, options.paths[0], options.paths[1], output.sink(), options.threads);
      }
      // The bar goes before any line is written to the console, or the two would share a line on
      // the terminal.
      progress.end();
      const std::uint64_t size = output.sink().appended();
      output.sink().commit();
      if (console.verbose()) {
        for (const tree::ManifestEntry& entry : result.manifest.entries) console.write(entry_line(entry));
      }
      if (console.summaries()) {
        console.write("Created " + cli_shown(bundle_path == kStandardStream ? kStdoutName : bundle_path) + ": " +
                      std::to_string(size) + " bytes, " + cli_percent(size, result.new_tree_bytes) +
                      " of the new tree; " + counts_text(count(result.manifest)) + ".\n");
      }
      return 0;
    }
    case TreeCommand::plan: {
      if (options.plan == kStandardStream) {
        tree::refuse_stdout_inside({options.paths[0], options.paths[1]});
      } else {
        tree::refuse_output_inside(options.plan, {options.paths[0], options.paths[1]});
      }
      Output output;
      // Opened before the trees are worked through, so that an unusable path is reported at once
      // and not after a long run. The plan itself is complete in memory before any of it is
      // written.
      open_output(options.plan, options.force, output);
      tree::CreateOptions create;
      create.threads = options.threads;
      create.ignore = options.ignore;
      create.progress = progress.callback();
      const tree::TreePlan plan = tree::tree_plan(options.paths[0], options.paths[1], create);
      progress.end();
      const std::string text = tree::plan_format(plan);
      output.sink().append(text.data(), text.size());
      output.sink().commit();
      if (console.summaries()) {
        console.write("Planned " + cli_shown(options.plan) + ": " + std::to_string(plan.jobs.size()) +
                      " jobs (numbered 1 to " + std::to_string(plan.jobs.size()) + ").\n");
      }
      return 0;
    }
    case TreeCommand::job: {
      const std::string& plan_path = options.paths[0];
      // The paths of a job are PLAN, OLD_DIR, NEW_DIR and PARTS_DIR, so the trees are at 1 and 2
      // here, not at 0 and 1 as in the other forms of create-tree.
      const std::string plan = read_text_file(plan_path);
      const std::string part_path = options.paths[3] + "/" + tree::tree_part_name(options.job);
      Output output;
      open_output(part_path, true, output);  // a job run again replaces its part
      tree::tree_run_job(plan, plan_path, options.job, options.paths[1], options.paths[2], output.sink());
      output.sink().commit();
      if (console.verbose()) console.write("Wrote " + cli_shown(part_path) + ".\n");
      return 0;
    }
    case TreeCommand::apply:
    case TreeCommand::verify: {
      BundleSource source;
      open_bundle(options.paths[1], source);
      tree::ApplyOptions apply;
      apply.threads = options.threads;
      // parse accepts --to for apply-tree only, so this is empty whenever verify runs.
      apply.to = options.to;
      apply.progress = progress.callback();
      const tree::ApplyResult result = options.command == TreeCommand::apply
                                           ? tree::tree_apply(options.paths[0], *source.input, source.shown, apply)
                                           : tree::tree_verify(options.paths[0], *source.input, source.shown, apply);
      progress.end();
      if (console.verbose()) {
        for (const tree::ManifestEntry& entry : result.manifest.entries) console.write(entry_line(entry));
      }
      // The messages name the folder that holds the result: the one given with --to, else DIR
      // itself.
      const std::string target = cli_shown(options.to.empty() ? options.paths[0] : options.to);
      // The verified outcome is finished here, so the switch below never meets it.
      if (result.outcome == tree::ApplyOutcome::verified) {
        // Such differences don't make the check fail: a notice is printed unless -q was given, and
        // the exit code is still 0.
        if (!result.tree_exact && !console.quiet()) {
          console.write(cli_message(options.paths[0],
                                    "differs from the old tree in files the bundle does not touch; "
                                    "they would be left as they are"));
        }
        if (console.summaries()) {
          console.write("Verified " + cli_shown(source.shown) + " against " + target + ": " +
                        std::to_string(result.files_built) + " files rebuilt and checked; nothing was written.\n");
        }
        return 0;
      }
      if (console.summaries()) {
        std::string what;
        switch (result.outcome) {
          case tree::ApplyOutcome::already_applied: what = target + " is the new tree already; nothing to do"; break;
          case tree::ApplyOutcome::finished_earlier:
            what = "Finished the update of " + target + " that was cut short";
            break;
          // Whatever isn't one of the two outcomes above is reported as an update made now, with
          // the counts of the manifest.
          default:
            what = "Updated " + target + ": " + std::to_string(result.files_built) + " files written; " +
                   counts_text(count(result.manifest));
            // Unchanged files are counted in the message only when a new tree was built beside
            // DIR; an update in place says nothing of them.
            if (!options.to.empty()) {
              what += "; " + std::to_string(result.files_linked) + " unchanged files linked, " +
                      std::to_string(result.files_copied) + " copied";
            }
        }
        console.write(what + ".\n");
      }
      return 0;
    }
    case TreeCommand::rollback: {
      tree::ApplyOptions apply;
      apply.to = options.to;
      tree::tree_roll_back(options.paths[0], apply);
      if (console.summaries()) {
        // With --to the message is about the partial tree at that path, and without it about DIR.
        console.write(options.to.empty() ? "Rolled back the unfinished update of " + cli_shown(options.paths[0]) + ".\n"
                                         : "Removed the partial tree of " + cli_shown(options.to) + ".\n");
      }
      return 0;
    }
    case TreeCommand::info: {
      // What info says goes to standard output: never onto the bundle it reads.
      if (options.paths[0] != kStandardStream && platform::stdout_is_file(options.paths[0])) {
        throw_error(ErrorCode::invalid_argument, ErrorDetail::stdout_is_input, options.paths[0]);
      }
      BundleSource source;
      open_bundle(options.paths[0], source);
      const tree::BundleInfo info = tree::tree_bundle_info(*source.input, source.shown);
      struct stat status {};
      // Asked of the open descriptor and not of the path, so the size belongs to the very file
      // that was read. Anything but a regular file, such as a pipe, shows as 0 bytes.
      const std::uint64_t size =
          ::fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
      std::string text;
      if (options.json) {
        nlohmann::json top = manifest_json(info.manifest);
        top["bundle"] = source.shown;
        top["bundle_size"] = size;
        top["data_bytes"] = info.data_bytes;
        // File names need not be valid UTF-8, and by default dump throws on such text; here the
        // bad bytes are replaced, so a name can differ from the one on disk. The output is
        // indented by two spaces, and other non-ASCII text is not escaped.
        text = top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      } else {
        const tree::Manifest& manifest = info.manifest;
        text = "bundle: " + cli_shown(source.shown) + " (" + std::to_string(size) + " bytes)\n" +
               "old tree: " + tree::digest_hex(manifest.old_tree.digest) + ", " +
               std::to_string(manifest.old_tree.files) + " files, " + std::to_string(manifest.old_tree.bytes) +
               " bytes\n" + "new tree: " + tree::digest_hex(manifest.new_tree.digest) + ", " +
               std::to_string(manifest.new_tree.files) + " files, " + std::to_string(manifest.new_tree.bytes) +
               " bytes\n";
        if (!manifest.ignore.empty()) {
          text += "ignored:";
          for (const std::string& pattern : manifest.ignore) text += " " + cli_shown(pattern);
          text += "\n";
        }
        text += "changes: " + std::to_string(manifest.entries.size()) + " (" + counts_text(count(manifest)) + ")\n";
        for (const tree::ManifestEntry& entry : manifest.entries) text += "  " + entry_line(entry);
      }
      // The whole report is built before this point, so an error while reading the bundle leaves
      // nothing on standard output.
      int error = 0;
      if (!platform::stdout_write(text.data(), text.size(), error)) {
        throw_error(ErrorCode::cant_write, ErrorDetail::stdout_write_failed, kStdoutName, error);
      }
      return 0;
    }
  }
  // Each command above returns by itself; this covers only a value outside the enumeration.
  return 1;
}

// Whether the file at `path` begins as a bundle does (a zstd frame): `info`
// of such a file is the tree command's, of any other the patch command's.
bool looks_like_bundle(const std::string& path) {
  // Looking at standard input would use up bytes that its real reader needs, so '-' is never taken
  // for a bundle here.
  if (path == kStandardStream) return false;
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. A file that can't
  // be opened just counts as no bundle, and nothing is reported here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  // A file shorter than four bytes fails the length test before any byte is compared.
  const bool zstd =
      ::read(fd, magic, 4) == 4 && magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD;
  ::close(fd);
  return zstd;
}

}  // namespace

// Returns the exit code, or nullopt when the line isn't for the tree commands; nothing has been
// printed in that case, so the caller can still handle the line in its own way.
std::optional<int> tree_cli_main(std::span<const std::string> args) {
  // The command is the first word that is not an option (or an option's value).
  std::string command;
  std::vector<std::string> words;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before anything else about the argument, so help and version win in any position and
    // are left to the caller.
    if (arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version") return std::nullopt;
    if (!ended && arg == "--") {
      ended = true;
      continue;
    }
    if (!ended && arg.size() > 1 && arg[0] == '-') {
      // These take the next argument as their value; without the skip, "-j 4 create-tree A B C"
      // would have "4" as its command. Forms such as --threads=4 and -j4 carry their value and
      // need no skip. A new option with a separate value has to be added both here and in parse.
      if (arg == "--ignore" || arg == "--plan" || arg == "--job" || arg == "--to" || arg == "--threads" ||
          arg == "-j") {
        ++i;
      }
      continue;
    }
    words.push_back(arg);
  }
  if (words.empty()) return std::nullopt;
  command = words[0];
  const bool tree_command =
      command == "create-tree" || command == "apply-tree" || command == "verify-tree" || command == "assemble";
  // The four tree words are taken outright, so that wrong use of them gets a message from parse.
  // info is shared with patches and is taken only with exactly one file that begins as a bundle
  // does.
  if (!tree_command && !(command == "info" && words.size() == 2 && looks_like_bundle(words[1]))) return std::nullopt;

  // The command word first, as `parse` expects.
  std::vector<std::string> ordered;
  // The command word is taken out and put back at the front, while the rest keep their order: "-q
  // create-tree A B C" becomes "create-tree -q A B C". parse then drops its first word without
  // looking at it.
  bool moved = false;
  for (const std::string& arg : args) {
    if (!moved && arg == command) {
      moved = true;
      continue;
    }
    ordered.push_back(arg);
  }
  ordered.insert(ordered.begin(), command);
  TreeOptions options;
  try {
    options = parse(ordered, command);
  } catch (const Usage& usage) {
    // The console is built from the parsed verbosity, which doesn't exist yet, so this message
    // goes straight to standard error.
    const std::string text = "quorvanta: " + usage.error + "\n" + kUsage;
    platform::stderr_write(text.data(), text.size());
    return 2;
  }
  process_setup();
  CliConsole console(options.verbosity, platform::stderr_is_terminal());
  try {
    return run(options, console);
  } catch (const Error& error) {
    console.write(cli_error_message(error));
    return 1;
  } catch (const std::bad_alloc&) {
    console.write(cli_message("", "out of memory"));
    return 1;
  }
}

}  // namespace quorvanta
