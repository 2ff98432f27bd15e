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
// system's error number (0 when none), the numbers involved (what was
// expected and what was found, the limit that was reached), another
// library's own `reason` where it gave one (libzstd's, libarchive's), and
// the `parts` a failure is made of (each file of a tree that is not what an
// update needs, the rule a name breaks), each facts of its own.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  cancelled = 13,         // the front end stopped the job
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
  // No patch trailer, and the file begins as a file of another compressor
  // does (related: that compressor's name): it may hold a patch.
  compressed_otherwise,

  // A patch's container (subject: the patch; related: the container's name).
  compressed_ends_early,
  compressed_corrupt,
  compressed_changed,    // it read differently the second time
  compressed_too_large,  // its content reaches the limit (limit)
  compressor_failed,     // writing one (subject: the output)

  // A container this build has no library for (subject: the patch, when
  // known; related: the container's name).
  container_unavailable,

  // The old file given to an apply (subject: the old file).
  old_size_differs,  // expected: the recorded size, actual: its size
  old_crc_differs,   // expected: the recorded CRC-32, actual: its CRC-32
  // It changed while the records were replayed from it (in place, as the
  // result shows), so what they rebuilt says nothing of the patch.
  changed_while_applied,

  // Making a patch (subject: the file concerned, when one is).
  nothing_in_common,   // not one copy record
  names_too_long,      // the trailer would not fit (subject: the patch)
  changed_while_made,  // an input changed while its patch was being made
  patch_not_rebuilt,   // the new patch does not rebuild the new file: the tool's fault

  // The smallest-patch matcher, in a build without its suffix sorter.
  matcher_unavailable,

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
  stdout_is_input,  // standard output is this input file (subject: its path)
  output_exists,
  output_no_reader,    // a FIFO that no process has open for reading
  output_is_terminal,  // a terminal device named as an output path

  // The C library's checks of its arguments.
  no_old_path,
  no_new_path,
  no_patch_path,
  no_result_place,
  null_buffer,
  negative_threads,
  two_containers,  // gzip and xz both asked for
  no_old_tree,     // a tree function given no tree (NULL or "")
  no_new_tree,
  no_bundle_path,
  options_size,     // the options' size is none this library reads (not filled by qv_options_init)
  options_unknown,  // an option this library does not know was set (a newer header's)
  applier_order,    // the old file and the new file are each given once, before the patch
  no_applier,       // an applier given as NULL
  no_function,      // a function of the caller's given as NULL
  writer_refused,   // the caller's function that takes the new file's bytes refused them

  // A patch fed in pieces (subject: the patch).
  fed_after_finish,  // more of it, or its end again, once it had ended

  // A job stopped by its front end (the C library's progress function asked).
  cancelled,

  // Release trees. Failures of a file operation inside a tree (subject:
  // the path as shown, system_error).
  tree_read_failed,
  tree_read_folder_failed,
  tree_read_link_failed,
  tree_open_folder_failed,
  tree_open_parent_failed,  // the folder that holds it
  tree_open_to_sync_failed,
  tree_open_to_set_mode_failed,
  tree_create_failed,
  tree_write_failed,
  tree_reserve_failed,  // room for a staged file
  tree_sync_failed,
  tree_rename_failed,  // related: where to
  tree_remove_failed,
  tree_make_folder_failed,
  tree_remove_folder_failed,
  tree_make_link_failed,
  tree_hard_link_failed,  // related: the file linked
  tree_set_mode_failed,
  tree_lock_failed,
  tree_rename_into_place_failed,  // the new tree built beside the old one
  bundle_write_failed,            // reason: libarchive's

  // A tree as read (subject: the path).
  tree_not_a_folder,         // system_error
  tree_entry_unsupported,    // a device, a pipe or a socket
  tree_name_unsupported,     // parts: the rule its name breaks
  tree_link_leaves,          // a link of the new tree that points outside it
  tree_not_old_tree,         // parts: each file that differs (subject: its name)
  tree_needed_files_differ,  // the files it needs, together, are not the ones the bundle was made from
  tree_busy,                 // another update of it is running
  tree_no_space,             // expected: bytes needed, actual: bytes free
  tree_update_pending,       // an unfinished update of another bundle
  tree_nothing_pending,      // nothing to roll back
  tree_to_not_a_name,        // a --to path that names no new folder
  tree_to_exists,
  tree_unknown_file_inside,  // related: the folder to become another kind (actual: the kind)

  // The rules a name of a tree breaks, as parts (no subject).
  name_empty,
  name_too_long,
  name_absolute,
  name_holds_nul,
  name_holds_control,
  name_holds_backslash,
  name_holds_colon,
  name_not_utf8,
  name_empty_component,
  name_dot_component,
  name_long_component,
  name_trailing_dot,
  name_device,
  name_listed_twice,
  name_case_collision,  // related: the name it collides with

  // How a file of a tree differs from what an update needs, as parts
  // (subject: its name; expected and actual: an entry's kind or size).
  entry_there_already,
  entry_kind_differs,
  entry_size_differs,
  entry_content_differs,
  entry_mode_differs,
  entry_link_differs,
  entry_changed_since_read,  // since create-tree read the trees
  entry_changed_since_plan,
  entry_changed_while_updated,

  // A bundle that is not one (subject: the bundle).
  bundle_not_zstd,
  bundle_empty,
  bundle_is_folder,
  bundle_not_tar,
  bundle_no_format_member,  // related: the member it must begin with
  bundle_format_unknown,
  bundle_version_unknown,
  manifest_not_tree,
  manifest_version_unknown,  // expected: the version this program reads, actual: the one found

  // A bundle damaged or made to harm (subject: the bundle).
  bundle_ends_in_data,
  bundle_window_too_large,
  bundle_compression_damaged,  // reason: libzstd's
  bundle_bomb,                 // more than its members can hold
  bundle_tar_damaged,          // reason: libarchive's, when it gave one
  bundle_data_damaged,         // reason: libarchive's, when it gave one
  bundle_ends_before_member,   // related: the member
  bundle_member_unnamed,       // related: the member; parts: the member due there (subject)
  bundle_member_not_file,      // related: the member
  bundle_member_size_differs,  // related: the member or entry; expected, actual
  bundle_ends_before_manifest,
  bundle_second_not_manifest,
  bundle_manifest_size,
  bundle_ends_in_member,
  bundle_bytes_after_end,
  bundle_unsafe_name,           // related: the name; parts: the rule it breaks
  bundle_link_beneath_link,     // subject: the entry
  bundle_link_leaves,           // subject: the entry
  bundle_beneath_link_or_file,  // subject: the entry, as shown in the tree
  bundle_folder_missing,        // related: the entry
  bundle_files_rebuilt_differ,  // what its data rebuilt, together, is not what it records
  journal_damaged,              // subject: the journal of an unfinished update
  // The manifest's fields (related: the field's place: its keys from the
  // top, '/' between them, an entry as "entries/N", its parts by their
  // roles: "entries/N/old", ".../new", ".../source", ".../data").
  manifest_not_json,
  manifest_not_object,
  manifest_field_missing,
  manifest_field_not_text,
  manifest_field_not_count,
  manifest_field_too_large,
  manifest_field_not_digest,
  manifest_field_not_list,
  manifest_ignore_not_patterns,
  manifest_link_target_invalid,
  manifest_type_unknown,
  manifest_operation_unknown,
  manifest_entry_malformed,  // not the list of fields its operation has
  manifest_state_invalid,
  manifest_source_invalid,
  manifest_data_invalid,
  manifest_encoding_misfit,
  manifest_operation_misfit,  // reason: the operation as the manifest names it
  manifest_not_in_order,
  manifest_solid_mismatch,
  manifest_solid_member,
  manifest_solid_empty,
  manifest_solid_too_large,
  manifest_beneath_non_folder,  // related: the entry
  manifest_source_mismatch,     // related: the entry
  // One file's data (subject: the bundle and the entry, as shown).
  data_size_differs,     // expected, actual
  rebuilt_size_differs,  // expected, actual
  zstd_size_differs,     // expected, actual
  delta_too_long,
  delta_no_trailer,
  delta_for_other_file,
  delta_damaged,
  zstd_no_header,
  zstd_not_one_frame,
  zstd_undecodable,  // reason: libzstd's

  // A plan and its parts (subject: the file).
  plan_not_plan,
  plan_no_line_end,
  plan_no_manifest,
  plan_manifest_refused,      // parts: why its manifest was refused
  plan_job_field_missing,     // actual: the job; related: the field
  plan_job_field_not_digest,  // actual: the job; related: the field
  plan_jobs_not_numbered,
  plan_solid_not_last,
  plan_solid_unknown_jobs,
  plan_solid_file_too_large,
  plan_solid_too_few,
  plan_job_no_entry,  // actual: the job
  plan_job_misfit,    // actual: the job
  plan_jobs_not_in_order,
  plan_jobs_missing,
  plan_no_such_job,  // actual: the job asked for, limit: its last job
  part_unreadable,   // system_error
  part_not_file,
  part_not_part,
  part_no_header,
  part_header_incomplete,
  part_encoding_unknown,
  part_digest_invalid,
  part_size_wrong,
  part_of_another_job,
  part_misfit,
  part_file_differs,

  // quorvanta's own refusals of a tree command's files (subject: the path).
  tree_output_is_terminal,
  tree_output_is_folder,
  tree_output_exists,
  tree_input_is_terminal,
  tree_output_inside_tree,  // related: the tree
  tree_cancelled,           // the caller's progress asked a tree job to stop
  tree_mode_unavailable,    // a build without the tree mode (subject: the command, when one)

  out_of_memory,  // the last: a new detail goes before it
};

// The kind of a tree's entry, in the numbers of a failure that compares
// kinds (entry_there_already, entry_kind_differs, tree_unknown_file_inside).
enum class TreeEntryKind : int { absent = 0, file = 1, folder = 2, link = 3 };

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
  std::string reason;
  std::vector<ErrorFacts> parts;
};

class Error : public std::exception {
 public:
  Error(ErrorCode code, ErrorDetail detail, std::string_view subject = {}, int system_error = 0);

  // The other facts, where there are any: `throw Error(...).with_numbers(a, b);`
  Error& with_related(std::string_view related);
  Error& with_numbers(std::int64_t expected, std::int64_t actual);
  Error& with_actual(std::int64_t actual);
  Error& with_limit(std::int64_t limit);
  Error& with_reason(std::string_view reason);
  Error& with_part(const Error& part);

  ErrorCode code() const noexcept { return facts_.code; }
  ErrorDetail detail() const noexcept { return facts_.detail; }
  const std::string& subject() const noexcept { return facts_.subject; }
  const std::string& related() const noexcept { return facts_.related; }
  int system_error() const noexcept { return facts_.system_error; }
  const std::optional<std::int64_t>& expected() const noexcept { return facts_.expected; }
  const std::optional<std::int64_t>& actual() const noexcept { return facts_.actual; }
  const std::optional<std::int64_t>& limit() const noexcept { return facts_.limit; }
  const std::string& reason() const noexcept { return facts_.reason; }
  const std::vector<ErrorFacts>& parts() const noexcept { return facts_.parts; }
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
