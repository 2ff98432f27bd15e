// Failures of the tree mode, each thrown by one helper per situation.
//
// Every failure of a tree job is an `Error` (common/error.h) whose code is
// one of the engines' stable codes, so a front end that knows only `Error`
// still says something right. A `TreeError` carries the facts besides: a
// stable `TreeFault` saying which situation it was, the paths it concerns
// (the first is `subject()`), and the numbers (an expected and an actual
// size, a count). Its message is one line in the form the command-line tool
// shows after "<subject>: ", already in words; a front end that words
// failures itself reads the facts instead and never parses the message.
//
// The helpers below are the only places the tree mode throws; each names
// the facts of its situation as arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvanta::tree {

// Stable numbers, for the library's error facts.
enum class TreeFault : int {
  io = 1,                 // a file operation failed (which one, in the message, with errno)
  not_a_tree = 2,         // a path given as a tree is not a folder
  unsupported_entry = 3,  // a tree holds something a bundle can't carry (a device, a name not UTF-8)
  unsafe_name = 4,        // a name in a bundle is not a safe relative path
  unsafe_link = 5,        // a symbolic link that points outside the tree, or a path under a link
  not_a_bundle = 6,       // the input is not a bundle of this tool
  damaged_bundle = 7,     // a bundle's container, manifest or data is wrong or cut short
  wrong_tree = 8,         // the tree is not the one the bundle was made from (files named)
  tree_busy = 9,          // another update of the same tree is running
  no_space = 10,          // the file system has too little room for the staged files
  update_pending = 11,    // an earlier update of the tree did not finish
  nothing_pending = 12,   // --rollback with no unfinished update
  target_exists = 13,     // --to NEW_DIR, or a path the update must create, exists already
  result_mismatch = 14,   // a rebuilt file or tree is not the one recorded
  bad_plan = 15,          // a plan or a job's part is wrong or belongs to another plan
  cancelled = 16,
};

class TreeError : public Error {
 public:
  TreeError(ErrorCode code, TreeFault fault, std::string message, std::vector<std::string> paths,
            std::vector<std::uint64_t> numbers, int system_error);

  TreeFault fault() const noexcept { return fault_; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& paths() const noexcept { return paths_; }
  const std::vector<std::uint64_t>& numbers() const noexcept { return numbers_; }

 private:
  TreeFault fault_;
  std::string message_;
  std::vector<std::string> paths_;
  std::vector<std::uint64_t> numbers_;
};

// `operation` ("can't read", "can't rename into place", ...) on `path`
// failed with `system_error`.
[[noreturn]] void fail_io(std::string_view path, std::string_view operation, int system_error);
[[noreturn]] void fail_not_a_tree(std::string_view path, int system_error);
// `path` inside a tree being read is `what` ("a device or a pipe", ...).
[[noreturn]] void fail_unsupported_entry(std::string_view path, std::string_view what);
// A bundle names `name`, which `why` ("is absolute", "holds '..'", ...).
[[noreturn]] void fail_unsafe_name(std::string_view bundle, std::string_view name, std::string_view why);
// `name` is a link that leaves the tree, or lies beneath one (`why`).
[[noreturn]] void fail_unsafe_link(std::string_view name, std::string_view why);
[[noreturn]] void fail_not_a_bundle(std::string_view bundle, std::string_view why);
[[noreturn]] void fail_damaged_bundle(std::string_view bundle, std::string_view why);
// Sizes that disagree: `what` of `name` in `bundle` is `actual`, `expected` recorded.
[[noreturn]] void fail_size_mismatch(std::string_view bundle, std::string_view name, std::uint64_t expected,
                                     std::uint64_t actual);
// The files of `tree` listed in `files` (each "name: how it differs") are
// not what the bundle needs.
[[noreturn]] void fail_wrong_tree(std::string_view tree, const std::vector<std::string>& files);
[[noreturn]] void fail_tree_busy(std::string_view tree);
[[noreturn]] void fail_no_space(std::string_view tree, std::uint64_t needed, std::uint64_t available);
[[noreturn]] void fail_update_pending(std::string_view tree);
[[noreturn]] void fail_nothing_pending(std::string_view tree);
[[noreturn]] void fail_target_exists(std::string_view path, std::string_view why);
[[noreturn]] void fail_result_mismatch(std::string_view path, std::string_view why);
[[noreturn]] void fail_bad_plan(std::string_view path, std::string_view why);
[[noreturn]] void fail_cancelled();

}  // namespace quorvanta::tree
