// The tree commands in a build without the tree mode (the Windows build
// lacks the libraries it needs): a clear answer instead of "unknown command".
#include <string_view>

#include "cli/cli_messages.h"
#include "cli/tree_commands.h"
#include "common/error.h"
#include "platform/platform.h"

namespace quorvanta {

const char* const kTreeCliHelp = "";

std::optional<int> tree_cli_main(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] == '-') continue;
    if (arg == "create-tree" || arg == "apply-tree" || arg == "verify-tree" || arg == "assemble") {
      const std::string text =
          cli_error_message(Error(ErrorCode::invalid_argument, ErrorDetail::tree_mode_unavailable, arg));
      platform::stderr_write(text.data(), text.size());
      return 1;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvanta
