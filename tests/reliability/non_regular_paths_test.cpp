// Paths that are not regular files, names that are hostile to a terminal,
// and files owned by someone else, through every front end: the interactive
// create and apply flows driven as a script drives them, and `quorvanta
// create`, `apply` and `info`.
//
// Each run is a process of its own (a fork of this one) with a deadline: a
// run that blocks (a FIFO without a writer) or never ends (/dev/zero) is
// killed and fails its test instead of stalling the suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

#include "builder/patch_emitter.h"
#include "cli/cli_commands.h"
#include "cli/cli_console.h"
#include "cli/cli_options.h"
#include "common/file_source.h"
#include "common/output_file.h"
#include "driver/flows.h"
#include "driver/line_chooser.h"
#include "frontend/display_name.h"
#include "script_flow.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::TempDir;
using testing::write_file;

// Long enough for any run here on a loaded machine; a run that blocks or
// reads without end never gets there.
constexpr auto kDeadline = std::chrono::seconds(10);

struct Outcome {
  bool in_time = false;
  int status = -1;
  std::string said;  // standard error, or the interactive transcript
};

struct RunLimits {
  std::optional<rlim_t> file_size;  // RLIMIT_FSIZE in the child
};

// `body` in a child process, in `folder`, its standard output and error
// collected together;
// `body` ends the process itself. Killed at the deadline.
Outcome run_isolated(const std::string& folder, const std::function<void()>& body, const RunLimits& limits = {}) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(ends[0]);
    dup2(ends[1], STDERR_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    int no_input = open("/dev/null", O_RDONLY);
    dup2(no_input, STDIN_FILENO);
    if (limits.file_size) {
      rlimit limit{*limits.file_size, *limits.file_size};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_IGN);
    }
    if (chdir(folder.c_str()) != 0) std::_Exit(126);
    body();
    std::_Exit(125);
  }
  close(ends[1]);
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watched{ends[0], POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      outcome.in_time = true;
      break;
    }
    outcome.said.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  if (!outcome.in_time) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (outcome.in_time && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

// `quorvanta ARGS` as its main runs it.
std::function<void()> command(std::vector<std::string> args) {
  return [args] {
    std::string error;
    std::optional<CliOptions> options = cli_parse(args, error);
    if (!options) std::_Exit(3);
    CliConsole console(options->verbosity, false);
    console_install(&console);
    cli_run(*options, console);
  };
}

// The interactive flow driven by `lines` on standard input, its transcript
// on standard error.
std::function<void()> flow(bool create, std::string lines) {
  return [create, lines] {
    const testing::FlowRun run = testing::run_script_flow(create, lines);
    const std::string& transcript = run.transcript;
    const int status = run.status == -1 ? 125 : run.status;
    if (write(STDERR_FILENO, transcript.data(), transcript.size()) < 0) std::_Exit(124);
    std::_Exit(status);
  };
}

// What a folder holds, its subfolders too, links not followed: each entry's
// kind, node and size, and the bytes of regular files and the targets of
// links.
using Snapshot = std::map<std::string, std::string>;

void take_snapshot(const std::filesystem::path& top, const std::filesystem::path& folder, Snapshot& entries) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info {};
    const std::string path = entry.path().string();
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) take_snapshot(top, entry.path(), entries);
    std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
                        std::to_string(info.st_size) + " " + std::to_string(info.st_rdev);
    if (S_ISREG(info.st_mode)) {
      Bytes bytes = testing::read_file(path);
      state.append(bytes.begin(), bytes.end());
    } else if (S_ISLNK(info.st_mode)) {
      state += " -> " + std::filesystem::read_symlink(entry.path()).string();
    }
    entries[entry.path().lexically_relative(top).string()] = state;
  }
}

Snapshot snapshot(const std::filesystem::path& folder) {
  Snapshot entries;
  take_snapshot(folder, folder, entries);
  return entries;
}

Bytes noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(rng());
  return bytes;
}

// A folder with an old file, a new file, their patch "p", and every kind of
// path that is not a regular file.
class NonRegularPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes old_bytes = noise(20000, 1);
    Bytes new_bytes = old_bytes;
    new_bytes.insert(new_bytes.begin() + 7000, 300, 0x41);
    write_file(file("old.bin"), old_bytes);
    write_file(file("new.bin"), new_bytes);
    {
      std::unique_ptr<FileSource> old_file = FileSource::open(file("old.bin"));
      std::unique_ptr<FileSource> new_file = FileSource::open(file("new.bin"));
      std::unique_ptr<OutputFile> patch = OutputFile::create(file("p"));
      BuildEvents quiet;
      patch_build(*old_file, *new_file, "old.bin", "new.bin", *patch, quiet);
      patch->commit();
    }
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(file("folder").c_str(), 0755), 0);
    std::filesystem::create_symlink("nowhere", file("dangling"));
    // A loop through three folders: replacing the file at the end of the
    // chain as far as it is followed would change another folder.
    for (const char* name : {"x", "y", "z"}) std::filesystem::create_directory(dir.path() / name);
    std::filesystem::create_symlink("../y/l2", file("x/l1"));
    std::filesystem::create_symlink("../z/l3", file("y/l2"));
    std::filesystem::create_symlink("../x/l1", file("z/l3"));
    make_socket(file("socket"));
    // A device node of its own (the null device), where the process may
    // make one: a test must never risk the system's.
    if (mknod(file("device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
      std::filesystem::create_symlink("device", file("to-device"));
      has_device = true;
    }
  }

  static void make_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the node stays
  }

  std::string file(const std::string& name) const { return dir.file(name); }

  TempDir dir;
  bool has_device = false;
};

// One run that must be refused: in time, status 1, the path named where the
// front end names it, and nothing in the folder changed.
void expect_refused(const std::string& folder, const std::string& what, const std::function<void()>& run,
                    const std::string& path, bool named) {
  const Snapshot before = snapshot(folder);
  const Outcome outcome = run_isolated(folder, run);
  ASSERT_TRUE(outcome.in_time) << what << ": no end within the deadline; said so far:\n" << outcome.said;
  EXPECT_EQ(outcome.status, 1) << what << ":\n" << outcome.said;
  if (named) {
    // The interactive tool quotes the name; quorvanta puts it first.
    const bool quoted = outcome.said.find("\"" + path + "\"") != std::string::npos;
    const bool first = outcome.said.find("quorvanta: " + path + ": ") != std::string::npos;
    EXPECT_TRUE(quoted || first) << what << ":\n" << outcome.said;
  }
  EXPECT_EQ(snapshot(folder), before) << what << ":\n" << outcome.said;
}

TEST_F(NonRegularPaths, AnInputThatIsNotARegularFileIsRefusedByNameAtOnce) {
  struct Input {
    std::string path;
    // The prompts keep their plain "can't open" for a missing file and a
    // folder; what is new to them is named.
    bool prompt_names_it;
  };
  std::vector<Input> inputs = {{"fifo", true},      {"socket", true}, {"folder", false},
                               {"dangling", false}, {"x/l1", true},   {"/dev/zero", true}};
  if (has_device) inputs.push_back({"device", true});
  const std::string folder = dir.path().string();
  for (const Input& input : inputs) {
    const std::string& in = input.path;
    expect_refused(folder, "create, old " + in, command({"create", "--checksum", in, "new.bin", "out.patch"}), in,
                   true);
    expect_refused(folder, "create, new " + in, command({"create", "--checksum", "old.bin", in, "out.patch"}), in,
                   true);
    expect_refused(folder, "apply, old " + in, command({"apply", in, "out.bin", "p"}), in, true);
    expect_refused(folder, "apply, patch " + in, command({"apply", "old.bin", "out.bin", in}), in, true);
    expect_refused(folder, "info " + in, command({"info", in}), in, true);
    // The prompt refuses and asks again; the script then has no more lines.
    expect_refused(folder, "create mode, old " + in, flow(true, in + "\n"), in, input.prompt_names_it);
    expect_refused(folder, "create mode, new " + in, flow(true, "old.bin\n" + in + "\n"), in, input.prompt_names_it);
    expect_refused(folder, "apply mode, patch " + in, flow(false, in + "\n"), in, input.prompt_names_it);
    expect_refused(folder, "apply mode, old " + in, flow(false, "p\n" + in + "\n"), in, input.prompt_names_it);
  }
}

// After a refusal the prompt asks again, and the run goes on with the next
// path given.
TEST_F(NonRegularPaths, APromptThatRefusedAPathAsksAgain) {
  const std::string folder = dir.path().string();
  const Outcome created = run_isolated(folder, flow(true, "fifo\nold.bin\nx/l1\nnew.bin\nsocket\nout.patch\n\n"));
  ASSERT_TRUE(created.in_time) << created.said;
  EXPECT_EQ(created.status, 0) << created.said;
  for (const char* refused : {"\"fifo\" is not a regular file", "\"x/l1\" is a symbolic link that loops",
                              "\"socket\" is not a regular file", "Patch Creation Complete"}) {
    EXPECT_NE(created.said.find(refused), std::string::npos) << refused << " in:\n" << created.said;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file("out.patch")));
}

// A dangling link as an output is not here: writing through it creates the
// file it names, as an editor does.
TEST_F(NonRegularPaths, AnOutputThatIsNotARegularFileIsNeverReplaced) {
  struct Output {
    std::string path;
    bool prompt_names_it;
  };
  std::vector<Output> outputs = {{"fifo", true}, {"socket", true}, {"folder", false}, {"x/l1", true}};
  if (has_device) {
    outputs.push_back({"device", true});
    outputs.push_back({"to-device", true});
  }
  const std::string folder = dir.path().string();
  for (const Output& output : outputs) {
    const std::string& out = output.path;
    expect_refused(folder, "create -f " + out, command({"create", "-f", "old.bin", "new.bin", out}), out, true);
    expect_refused(folder, "apply -f " + out, command({"apply", "-f", "old.bin", out, "p"}), out, true);
    expect_refused(folder, "create mode, patch " + out, flow(true, "old.bin\nnew.bin\n" + out + "\n"), out,
                   output.prompt_names_it);
    expect_refused(folder, "apply mode, new " + out, flow(false, "p\nold.bin\n" + out + "\n"), out,
                   output.prompt_names_it);
  }
}

// No line of `said` holds a control byte of any kind (C0, DEL, C1).
bool shows_no_control(const std::string& said) {
  std::size_t start = 0;
  while (start < said.size()) {
    const std::size_t end = std::min(said.find('\n', start), said.size());
    const std::string line = said.substr(start, end - start);
    if (display_name(line) != line) return false;
    start = end + 1;
  }
  return true;
}

// Every message shows a name whole and as text: "%" in it is no format, no
// length cuts a message short, and no control byte in it reaches the
// terminal, whichever message shows it.
TEST_F(NonRegularPaths, NamesInMessagesAreShownWholeAndWithoutControls) {
  const std::string folder = dir.path().string();
  const std::string percent_name = "a%sb%%c%n.bin";
  write_file(file(percent_name), std::string("x"));
  // Over 600 bytes of path in folders of 200-byte names.
  std::string long_path;
  for (char letter : {'A', 'B', 'C'}) {
    long_path += std::string(200, letter);
    std::filesystem::create_directory(dir.path() / long_path);
    long_path += "/";
  }
  long_path += "long.patch";
  const std::string hostile =
      "\x1b]0;TITLE\x07\x1b[31mRED\xc2\x9b"
      "2J\x9b"
      "2J";
  const std::string hostile_long = hostile + std::string(300, 'A');  // too long a name for the rename
  // A patch that records the hostile name as its new file's.
  write_file(file(hostile), testing::read_file(file("new.bin")));
  const Outcome made = run_isolated(folder, command({"create", "-q", "old.bin", hostile, "hostile.patch"}));
  ASSERT_EQ(made.status, 0) << made.said;

  struct Case {
    std::string what;
    std::vector<std::string> args;
    RunLimits limits;
    int status;
    std::string shown;  // must appear whole in what is said
  } cases[] = {
      {"a name holding conversions",
       {"create", percent_name, "new.bin", percent_name},
       {},
       1,
       "quorvanta: a%sb%%c%n.bin: is also an input"},
      {"the rename of a hostile name",
       {"apply", "old.bin", hostile_long, "p"},
       {},
       1,
       "can't put the new file in place at \"" + display_name(hostile_long) + "\""},
      {"info on a recorded hostile name",
       {"info", "hostile.patch"},
       {},
       0,
       "new file name:   " + display_name(hostile) + "\n"},
      {"a full disk under a hostile name",
       {"apply", "old.bin", hostile + ".out", "p"},
       {RunLimits{4096}},
       1,
       "quorvanta: " + display_name(hostile + ".out") + ": can't write (is the disk full?)"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_isolated(folder, command(c.args), c.limits);
    ASSERT_TRUE(outcome.in_time) << c.what;
    EXPECT_EQ(outcome.status, c.status) << c.what << ":\n" << outcome.said;
    EXPECT_NE(outcome.said.find(c.shown), std::string::npos) << c.what << ":\n" << outcome.said;
    EXPECT_TRUE(shows_no_control(outcome.said)) << c.what << ":\n" << outcome.said;
  }
  // The "Created" line in full, with its line end, whatever the path's length.
  const Outcome created = run_isolated(folder, command({"create", "-v", "old.bin", "new.bin", long_path}));
  ASSERT_TRUE(created.in_time);
  EXPECT_EQ(created.status, 0) << created.said;
  const std::size_t line = created.said.find("Created " + long_path + ": ");
  ASSERT_NE(line, std::string::npos) << created.said;
  EXPECT_NE(created.said.find("% of the new file, with checksums, verified.\n", line), std::string::npos)
      << created.said;
}

// Root replacing another user's file keeps its owner and group, and its
// mode, set-group-ID bit included, as an editor saving in place does.
TEST(ReplacedFile, KeepsItsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  const std::string path = dir.file("theirs.bin");
  write_file(path, std::string("before"));
  ASSERT_EQ(chown(path.c_str(), 12345, 23456), 0);
  ASSERT_EQ(chmod(path.c_str(), 02640), 0);
  {
    std::unique_ptr<OutputFile> out = OutputFile::create(path);
    ASSERT_NE(out, nullptr);
    out->append("after", 5);
    out->commit();
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  EXPECT_EQ(info.st_gid, 23456u);
  EXPECT_EQ(info.st_mode & 07777, 02640u);
  EXPECT_EQ(testing::read_file(path), testing::to_bytes("after"));
}

}  // namespace
}  // namespace quorvanta
