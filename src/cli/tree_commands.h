// The release-tree commands of `quorvanta`:
//
//   quorvanta create-tree [-q|-v] [-f] [-j N] [--ignore GLOB]... OLD_DIR NEW_DIR BUNDLE
//   quorvanta create-tree --plan PLAN [-f] [-j N] [--ignore GLOB]... OLD_DIR NEW_DIR
//   quorvanta create-tree --job N PLAN OLD_DIR NEW_DIR PARTS_DIR
//   quorvanta assemble [-q|-v] [-f] [-j N] PLAN PARTS_DIR BUNDLE
//   quorvanta apply-tree [-q|-v] [-j N] [--to NEW_DIR] DIR BUNDLE
//   quorvanta apply-tree --rollback [--to NEW_DIR] DIR
//   quorvanta verify-tree [-q|-v] [-j N] DIR BUNDLE
//   quorvanta info [--json] BUNDLE
//
// in the style of the other commands: "-" for standard input or output,
// an existing output refused without -f, messages "quorvanta: PATH: what
// went wrong: reason", exit status 0 done, 1 failed, 2 usage error.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace quorvanta {

// Runs the command line when it is a tree command (or `info` of a bundle)
// and gives the exit status; nullopt when it is none, for the other
// commands to take.
std::optional<int> tree_cli_main(std::span<const std::string> args);

// The lines of the help text about the tree commands.
extern const char* const kTreeCliHelp;

}  // namespace quorvanta
