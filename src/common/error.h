// Failures, reported to the caller as facts instead of ending the run.
//
// The engines (patchfile/, builder/), the byte sources and sinks and the job
// layer (jobs/) never print, wait or end the process: they throw an `Error`
// that says what happened in facts, and each front end (driver/, cli/, the C
// library) turns the facts into its own words at its boundary, from one
// table of its own: the interactive tool its exact texts, `quorvanta` its
// "quorvanta: PATH: what went wrong: reason" line, the library its one-line
// `qv_error.message`. No message is ever built here, and none is parsed.
//
// The facts: a stable `code` (the C library passes it on), a finer
// `detail` naming the situation, the `subject` (the path or name the
// failure concerns, as given, not cleaned for display; empty when none), a
// `related` name where a second one is part of the facts, the operating
// system's error number (0 when none), and the numbers involved (what was
// expected and what was found, the limit that was reached).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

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

// The situation behind a failure, finer than its code. Every front end
// words each of them: adding one makes the compiler ask each table for its
// words (the tables switch over all of them, with no default).
enum class ErrorDetail : int {
  none = 0,

  // Reading an input (subject: the input).
  source_ended_early,  // it gave fewer bytes than it holds
  source_changed,      // bytes handed out through bytes() may not have been its own
  read_past_end,       // a request past its end, which no file can answer
  read_failed,         // a read failed (system_error when known)
  file_too_big,        // 2 GiB or more (actual: its size, limit)

  // A patch as read (subject: the patch).
  patch_too_big,        // 2 GiB or more, refused by its trailer's reader
  not_a_patch,          // no patch trailer
  new_name_unclosed,    // no patch trailer, once the old name was read out
  old_size_too_big,     // no patch trailer: the old size does not fit 32 bits
  bad_checksum_fields,  // no patch trailer: a checksum field twice or unreadable
  record_cut_off,       // the last record runs into the trailer
  record_cut_short,     // the same, found by a reader that only counts the records
  copy_outside_old,     // a copy record reaches past the old file's end
  rebuilds_too_much,    // the records would rebuild 2 GiB or more (limit)
  result_differs,       // what the records rebuild is not the recorded length or CRC-32
  checksums_required,   // no checksum fields, and the caller asked for them

  // A patch's container (subject: the patch; related: the container's name).
  compressed_ends_early,
  compressed_corrupt,
  compressed_changed,    // it read differently the second time
  compressed_too_large,  // its content reaches the limit (limit)
  compressor_failed,     // writing one (subject: the output)

  // The old file given to an apply (subject: the old file).
  old_size_differs,  // expected: the recorded size, actual: its size
  old_crc_differs,   // expected: the recorded CRC-32, actual: its CRC-32

  // Making a patch (subject: the file concerned, when one is).
  nothing_in_common,   // not one copy record
  names_too_long,      // the trailer would not fit (subject: the patch)
  changed_while_made,  // an input changed while its patch was being made
  patch_not_rebuilt,   // the new patch does not rebuild the new file: the tool's fault

  // Writing an output (subject: the output as chosen).
  write_failed,
  sync_failed,
  rename_failed,
  stdout_write_failed,    // standard output (system_error)
  cant_create_output,     // no temporary file beside it (system_error)
  read_back_failed,       // the written patch can't be read to be checked (system_error)
  memory_output_outgrew,  // more bytes than the result was measured to hold

  // A job's refusals of what it was given (subject: the path).
  input_is_folder,
  input_not_regular,  // a device, a FIFO or a socket
  input_link_loop,
  open_failed,  // system_error when known
  stdin_is_terminal,
  stdout_is_terminal,
  output_is_folder,
  output_not_regular,
  output_link_loop,
  output_is_input,  // related: the input it would replace
  output_exists,

  // The C library's checks of its arguments.
  no_old_path,
  no_new_path,
  no_patch_path,
  no_result_place,
  null_buffer,
  negative_threads,

  out_of_memory,  // the last: a new detail goes before it
};

// Every detail but none is one of 1 to this.
inline constexpr int kLastErrorDetail = static_cast<int>(ErrorDetail::out_of_memory);

// Everything a failure says.
struct ErrorFacts {
  ErrorCode code = ErrorCode::internal;
  ErrorDetail detail = ErrorDetail::none;
  std::string subject;
  std::string related;
  int system_error = 0;
  std::optional<std::int64_t> expected;
  std::optional<std::int64_t> actual;
  std::optional<std::int64_t> limit;
};

class Error : public std::exception {
 public:
  Error(ErrorCode code, ErrorDetail detail, std::string_view subject = {}, int system_error = 0);

  // The other facts, where there are any: `throw Error(...).with_numbers(a, b);`
  Error& with_related(std::string_view related);
  Error& with_numbers(std::int64_t expected, std::int64_t actual);
  Error& with_actual(std::int64_t actual);
  Error& with_limit(std::int64_t limit);

  ErrorCode code() const noexcept { return facts_.code; }
  ErrorDetail detail() const noexcept { return facts_.detail; }
  const std::string& subject() const noexcept { return facts_.subject; }
  const std::string& related() const noexcept { return facts_.related; }
  int system_error() const noexcept { return facts_.system_error; }
  const std::optional<std::int64_t>& expected() const noexcept { return facts_.expected; }
  const std::optional<std::int64_t>& actual() const noexcept { return facts_.actual; }
  const std::optional<std::int64_t>& limit() const noexcept { return facts_.limit; }
  const ErrorFacts& facts() const noexcept { return facts_; }

  // The code and detail as numbers and the subject as given: for a log or
  // a debugger, never for a user (a front end words the facts).
  const char* what() const noexcept override { return summary_.c_str(); }

 private:
  ErrorFacts facts_;
  std::string summary_;
};

// Throws Error(code, detail, subject, system_error).
[[noreturn]] void throw_error(ErrorCode code, ErrorDetail detail, std::string_view subject = {}, int system_error = 0);

}  // namespace quorvanta
