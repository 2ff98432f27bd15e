// quorvanta: the command-line front end for scripts and build pipelines.
// The interactive program (apply.exe / create.exe) is a separate main.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_console.h"
#include "cli/cli_options.h"
#include "cli/tree_commands.h"
#include "frontend/console.h"
#include "frontend/process_setup.h"
#include "platform/platform.h"

namespace {

int print_stdout(const std::string& text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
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
