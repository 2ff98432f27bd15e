// quorvanta: the command-line front end for scripts and build pipelines.
// The interactive program (apply.exe / create.exe) is a separate main.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_console.h"
#include "cli/cli_messages.h"
#include "cli/cli_options.h"
#include "cli/tree_commands.h"
#include "common/error.h"
#include "frontend/console.h"
#include "frontend/process_setup.h"
#include "jobs/standard_streams.h"
#include "platform/interrupt.h"
#include "platform/platform.h"

namespace {

int print_stdout(const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written) return 0;
  const std::string line = quorvanta::cli_error_message(quorvanta::Error(
      quorvanta::ErrorCode::cant_write, quorvanta::ErrorDetail::stdout_write_failed, quorvanta::kStdoutName, errno));
  quorvanta::platform::stderr_write(line.data(), line.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // What quorvanta writes to standard output is a result: a reader that went
  // away is a failed write, said and ended with status 1 like any other.
  quorvanta::platform::broken_pipe_fails_writes();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (std::optional<int> status = quorvanta::tree_cli_main(args)) return *status;
  std::string error;
  std::optional<quorvanta::CliOptions> options = quorvanta::cli_parse(args, error);
  if (!options) {
    std::string text = "quorvanta: " + error + "\n" + quorvanta::kCliUsageHint;
    quorvanta::platform::stderr_write(text.data(), text.size());
    return 2;
  }
  if (options->command == quorvanta::CliCommand::help) {
    return print_stdout(std::string(quorvanta::kCliHelp) + quorvanta::kTreeCliHelp);
  }
  if (options->command == quorvanta::CliCommand::version) return print_stdout("quorvanta " QUORVANTA_VERSION "\n");
  quorvanta::process_setup();
  quorvanta::CliConsole console(options->verbosity, quorvanta::platform::stderr_is_terminal());
  quorvanta::console_install(&console);
  quorvanta::cli_run(*options, console);
}
