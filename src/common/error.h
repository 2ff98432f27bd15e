// Errors of the engines, reported to the caller instead of ending the run.
//
// The engines (patchfile/, builder/) and the byte sources and sinks never
// print, wait or end the process: they throw an `Error`, and the front ends
// (driver/, cli/, the C library) catch it at their boundary and turn it into
// what their users see: the interactive tool prints `what()` exactly and
// ends through `fatal`, the command-line tool writes "quorvanta: ..." and
// its exit status, the C library fills a `qv_error`.
//
// `what()` is the message the interactive tool shows, whole, line end
// included (`fatal_text`), its name already cleaned for display;
// `subject()` is the path or name it concerns (as given, not cleaned for
// display: a message built from it shows `display_name(subject())`), empty
// when none; `system_error()` is the
// operating system's error number behind it, 0 when none.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanta {

// Stable numbers: the C library passes them on as `qv_error.code`.
enum class ErrorCode : int {
  none = 0,
  cant_open = 1,          // an input can't be opened, or is not a regular file
  cant_read = 2,          // a read failed or a file ended early
  cant_write = 3,         // a write, sync or rename of an output failed
  not_a_patch = 4,        // the file has no valid patch trailer
  damaged = 5,            // a patch's records or checksums are wrong
  wrong_old_file = 6,     // the old file is not the one the patch was made from
  too_big = 7,            // a file of 2 GiB or more
  nothing_in_common = 8,  // create found not one copy record
  input_changed = 9,      // an input changed while it was being read
  out_of_memory = 10,
  invalid_argument = 11,  // a caller's mistake (bad options, a path refused)
  internal = 12,          // a fault of the tool itself
};

class Error : public std::exception {
 public:
  Error(ErrorCode code, std::string message, std::string subject = {}, int system_error = 0)
      : code_(code), message_(std::move(message)), subject_(std::move(subject)), system_error_(system_error) {}

  ErrorCode code() const noexcept { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& subject() const noexcept { return subject_; }
  int system_error() const noexcept { return system_error_; }

 private:
  ErrorCode code_;
  std::string message_;
  std::string subject_;
  int system_error_;
};

// The message `format` with `display_name(subject)` in place of its one "%s"
// (none: the format as it is; "%%" is a plain percent sign), so that the
// message can be shown whole on a terminal. `format` is always one of
// the program's own constants; outside text only ever arrives as `subject`.
std::string error_message(const char* format, std::string_view subject = {});

// Throws Error(code, error_message(format, subject), subject, system_error).
[[noreturn]] void throw_error(ErrorCode code, const char* format, std::string_view subject = {}, int system_error = 0);

}  // namespace quorvanta
