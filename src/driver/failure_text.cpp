/*
 * Turns a caught Error into the complete message the interactive tool prints. The error's detail
 * picks the sentence, its subject fills the quoted name, and for compressed patches its related
 * text names the container. Details that the tool's own create and apply runs can meet have fixed
 * wording here; the rest leave the switch and get the general line from failure_line. Nothing is
 * printed or kept here: the caller gets a string with its line end in place and passes it on, as
 * run_create_mode does with fatal_text.
 */
#include "driver/failure_text.h"

#include "frontend/console.h"
#include "frontend/display_name.h"
#include "frontend/failure_line.h"

namespace quorvanta {
namespace {

// The container a compressed patch is stored in, as its refusals name it.
std::string container_of(const Error& error) {
  // The fallback is an adjective, so a sentence still reads when no container is recorded: "its "
  // + "compressed" + " data end early". The result is joined on with + and never used as a format,
  // so a percent sign in it stays plain text.
  return error.related().empty() ? std::string("compressed") : display_name(error.related());
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// newly added detail. Such a detail would still get a text, since control then reaches the general
// line at the end.
std::string failure_text(const Error& error) {
  // A borrowed pointer, used only during this call; each return hands back a string of its own.
  // The name goes in as an argument for %s and not as part of the format, so a file called
  // "50%s.bin" can't disturb the formatting.
  const char* name = error.subject().c_str();
  switch (error.detail()) {
    // Nearly the same sentence as read_failed below, but with the added assurance that nothing was
    // saved. Keep the two apart: the shorter one makes no statement about the output.
    case ErrorDetail::source_ended_early:
      return message_text("Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n", name);
    case ErrorDetail::source_changed:
      return message_text("\"%s\" changed while it was being read. Nothing was saved.\n", name);
    // Names no file, so the subject is ignored here.
    case ErrorDetail::read_past_end: return "READ FAILURE!\n";
    case ErrorDetail::read_failed: return message_text("Can't read \"%s\": it ended early or a read failed.\n", name);
    // The limit excludes 2 GiB itself: by this wording 2147483648 bytes is too big and 2147483647
    // is the largest size accepted. Inputs and patch files have separate details because one is
    // patched and the other is read.
    case ErrorDetail::file_too_big:
      return message_text("\"%s\" is 2 GiB or larger; only files below 2 GiB can be patched.\n", name);
    case ErrorDetail::patch_too_big:
      return message_text("\"%s\" is 2 GiB or larger; only patch files below 2 GiB can be read.\n", name);
    // Three different causes share one sentence, so the reader can't tell from the message which
    // part of the file was refused. Only the detail in the error still tells them apart.
    case ErrorDetail::not_a_patch:
    case ErrorDetail::old_size_too_big:
    case ErrorDetail::bad_checksum_fields: return message_text("\"%s\" is not a valid Quorvanta file.\n", name);
    // Can't be merged with the cases above although the sentence is the same: the line end in
    // front finishes the orig-file line, and without it the two would run together on the console.
    case ErrorDetail::new_name_unclosed: return message_text("\n\"%s\" is not a valid Quorvanta file.\n", name);
    // Built from three pieces. With subject "a.patch" and a container shown as gzip, the end
    // reads: it is compressed with gzip. Decompress it first.
    case ErrorDetail::compressed_otherwise:
      return message_text("\"%s\" is not a valid Quorvanta file: it is compressed with ", name) + container_of(error) +
             ". Decompress it first.\n";
    // Differs from record_cut_short below: here the records stop in the middle of the last one,
    // there a record is too short or reaches into the trailer that follows the records.
    case ErrorDetail::record_cut_off:
      return message_text(
          "\"%s\" is damaged or incomplete: its last record is cut off by the end of the records. Nothing was "
          "saved.\n",
          name);
    case ErrorDetail::record_cut_short:
      return message_text("\"%s\" is damaged: a record is cut short or runs into the trailer.\n", name);
    // Offers two explanations because a copy that reaches past the old file's end looks the same
    // whether the patch is damaged or simply belongs to another, longer old file.
    case ErrorDetail::copy_outside_old:
      return message_text(
          "\"%s\" is damaged or was made from a different old file: it copies bytes from past the old file's end. "
          "Nothing was saved.\n",
          name);
    // Concerns the size of the rebuilt file, not of the patch: a small patch can still describe a
    // huge result by copying the same old bytes repeatedly.
    case ErrorDetail::rebuilds_too_much:
      return message_text(
          "\"%s\" is damaged: it would rebuild a file of 2 GiB or more, larger than any file a patch is made "
          "from. Nothing was saved.\n",
          name);
    // Covers a mismatch in length as well as in CRC-32, so a result of the right length can still
    // end here.
    case ErrorDetail::result_differs:
      return message_text(
          "\"%s\" is damaged: the file it rebuilds is not the one it was made to produce (its length or CRC-32 "
          "differs from the recorded one). Nothing was saved.\n",
          name);
    // The container name lands in the middle of the sentence, which is why the text is split
    // around container_of instead of using a second %s.
    case ErrorDetail::compressed_ends_early:
      return message_text("\"%s\" is damaged: its ", name) + container_of(error) +
             " data end early. Nothing was saved.\n";
    // Data that fail to decompress and data reported as changed get the same wording; to the user
    // both mean that the compressed patch can't be used.
    case ErrorDetail::compressed_corrupt:
    case ErrorDetail::compressed_changed:
      return message_text("\"%s\" is damaged: its ", name) + container_of(error) +
             " data are corrupt. Nothing was saved.\n";
    // The size meant is the one after decompression, so a patch file far below 2 GiB on disk can
    // still be refused with this text.
    case ErrorDetail::compressed_too_large:
      return message_text(
          "\"%s\" is damaged: it decompresses to 2 GiB or more, larger than any patch. Nothing was saved.\n", name);
    // Here the container comes before the file name, so the formatted part is the tail of the
    // sentence and begins with a space.
    case ErrorDetail::compressor_failed:
      return "The " + container_of(error) + message_text(" stream of \"%s\" failed.\n", name);
    case ErrorDetail::container_unavailable:
      return message_text("\"%s\" is ", name) + container_of(error) +
             " compressed, which is not available in this build.\n";
    // A different size and a different CRC give the same answer, and no name is shown: the remedy,
    // picking the right old file, is the same for both.
    case ErrorDetail::old_size_differs:
    case ErrorDetail::old_crc_differs: return "'Old' file is different from the one used to create this patch\n";
    // The counterpart for creating a patch is changed_while_made below; the two differ in which
    // job was running when the file changed.
    case ErrorDetail::changed_while_applied:
      return message_text("\"%s\" changed while the patch was being applied. Nothing was saved.\n", name);
    // A normal outcome of create mode and not a defect in the files: interactive_create() turns on
    // refuse_unrelated, so unrelated inputs end with this text instead of a patch.
    case ErrorDetail::nothing_in_common: return "These files have nothing much in common\n";
    case ErrorDetail::matcher_unavailable: return "The smallest-patch matcher is not available in this build.\n";
    case ErrorDetail::names_too_long:
      return message_text("The file names are too long to be recorded in \"%s\". Nothing was saved.\n", name);
    case ErrorDetail::changed_while_made:
      return message_text("\"%s\" changed while the patch was being made; nothing was saved.\n", name);
    // Speaks of a failed comparison after the patch was built. Create mode sets verify to false
    // and so doesn't ask for that comparison itself.
    case ErrorDetail::patch_not_rebuilt:
      return message_text(
          "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
          "please report it with the two files.\n",
          name);
    // The full disk is put as a question, since it is a common cause and not a known one. Output
    // is written beside its chosen path first, so a failed write leaves the file at that path
    // alone.
    case ErrorDetail::write_failed:
      return message_text("Can't write \"%s\" (is the disk full?). Nothing was saved.\n", name);
    case ErrorDetail::sync_failed: return message_text("Can't save \"%s\" to the disk. Nothing was saved.\n", name);
    // By this point the new contents are already written and only the move to the chosen path
    // failed, so the text says what happened to the file there.
    case ErrorDetail::rename_failed:
      return message_text("Can't put the new file in place at \"%s\"; it was left as it was.\n", name);
    // Makes no promise that nothing was saved, unlike write_failed: bytes already sent to a stream
    // can't be taken back.
    case ErrorDetail::stdout_write_failed: return message_text("Can't write \"%s\".\n", name);
    case ErrorDetail::out_of_memory: return "Out of memory.\n";
    // What the tool never meets: its prompts say themselves why a chosen
    // file did not open, it reads no standard input and writes no standard
    // output, and it neither checks its patch nor takes arguments.
    case ErrorDetail::checksums_required:
    // The labels from checksums_required down to none fall through to one break. To give one of
    // them its own text, move it above this group: a return placed after a label here would also
    // take over the labels listed before it.
    case ErrorDetail::cant_create_output:
    case ErrorDetail::read_back_failed:
    case ErrorDetail::memory_output_outgrew:
    case ErrorDetail::input_is_folder:
    case ErrorDetail::input_not_regular:
    case ErrorDetail::input_link_loop:
    // In create mode a refusal to open is caught by open_chosen() while the prompt is running and
    // leads to another try, so it doesn't come here as the end of the run.
    case ErrorDetail::open_failed:
    case ErrorDetail::stdin_is_terminal:
    case ErrorDetail::stdout_is_terminal:
    case ErrorDetail::output_is_folder:
    case ErrorDetail::output_not_regular:
    case ErrorDetail::output_link_loop:
    case ErrorDetail::output_is_input:
    case ErrorDetail::stdout_is_input:
    case ErrorDetail::output_exists:
    case ErrorDetail::output_no_reader:
    case ErrorDetail::output_is_terminal:
    case ErrorDetail::no_old_path:
    case ErrorDetail::no_new_path:
    case ErrorDetail::no_patch_path:
    case ErrorDetail::no_result_place:
    case ErrorDetail::null_buffer:
    case ErrorDetail::negative_threads:
    case ErrorDetail::two_containers:
    case ErrorDetail::no_old_tree:
    case ErrorDetail::no_new_tree:
    case ErrorDetail::no_bundle_path:
    case ErrorDetail::options_size:
    case ErrorDetail::options_unknown:
    case ErrorDetail::applier_order:
    case ErrorDetail::no_applier:
    case ErrorDetail::no_function:
    case ErrorDetail::writer_refused:
    case ErrorDetail::fed_after_finish:
    // Nor the release-tree mode, which is quorvanta's and the library's.
    case ErrorDetail::tree_read_failed:
    case ErrorDetail::tree_read_folder_failed:
    case ErrorDetail::tree_read_link_failed:
    case ErrorDetail::tree_open_folder_failed:
    case ErrorDetail::tree_open_parent_failed:
    case ErrorDetail::tree_open_to_sync_failed:
    case ErrorDetail::tree_open_to_set_mode_failed:
    case ErrorDetail::tree_create_failed:
    case ErrorDetail::tree_write_failed:
    case ErrorDetail::tree_reserve_failed:
    case ErrorDetail::tree_sync_failed:
    case ErrorDetail::tree_rename_failed:
    case ErrorDetail::tree_remove_failed:
    case ErrorDetail::tree_make_folder_failed:
    case ErrorDetail::tree_remove_folder_failed:
    case ErrorDetail::tree_make_link_failed:
    case ErrorDetail::tree_hard_link_failed:
    case ErrorDetail::tree_set_mode_failed:
    case ErrorDetail::tree_lock_failed:
    case ErrorDetail::tree_rename_into_place_failed:
    case ErrorDetail::bundle_write_failed:
    case ErrorDetail::tree_not_a_folder:
    case ErrorDetail::tree_entry_unsupported:
    case ErrorDetail::tree_name_unsupported:
    case ErrorDetail::tree_link_leaves:
    case ErrorDetail::tree_not_old_tree:
    case ErrorDetail::tree_needed_files_differ:
    case ErrorDetail::tree_busy:
    case ErrorDetail::tree_no_space:
    case ErrorDetail::tree_update_pending:
    case ErrorDetail::tree_nothing_pending:
    case ErrorDetail::tree_to_not_a_name:
    case ErrorDetail::tree_to_exists:
    case ErrorDetail::tree_unknown_file_inside:
    case ErrorDetail::name_empty:
    // One letter away from names_too_long, which has its own sentence above; mixing up the two
    // would silently swap a specific message for the general one.
    case ErrorDetail::name_too_long:
    case ErrorDetail::name_absolute:
    case ErrorDetail::name_holds_nul:
    case ErrorDetail::name_holds_control:
    case ErrorDetail::name_holds_backslash:
    case ErrorDetail::name_holds_colon:
    case ErrorDetail::name_not_utf8:
    case ErrorDetail::name_empty_component:
    case ErrorDetail::name_dot_component:
    case ErrorDetail::name_long_component:
    case ErrorDetail::name_trailing_dot:
    case ErrorDetail::name_device:
    case ErrorDetail::name_listed_twice:
    case ErrorDetail::name_case_collision:
    case ErrorDetail::entry_there_already:
    case ErrorDetail::entry_kind_differs:
    case ErrorDetail::entry_size_differs:
    case ErrorDetail::entry_content_differs:
    case ErrorDetail::entry_mode_differs:
    case ErrorDetail::entry_link_differs:
    case ErrorDetail::entry_changed_since_read:
    case ErrorDetail::entry_changed_since_plan:
    case ErrorDetail::entry_changed_while_updated:
    case ErrorDetail::bundle_not_zstd:
    case ErrorDetail::bundle_empty:
    case ErrorDetail::bundle_is_folder:
    case ErrorDetail::bundle_not_tar:
    case ErrorDetail::bundle_no_format_member:
    case ErrorDetail::bundle_format_unknown:
    case ErrorDetail::bundle_version_unknown:
    case ErrorDetail::manifest_not_tree:
    case ErrorDetail::manifest_version_unknown:
    case ErrorDetail::bundle_ends_in_data:
    case ErrorDetail::bundle_window_too_large:
    case ErrorDetail::bundle_compression_damaged:
    case ErrorDetail::bundle_bomb:
    case ErrorDetail::bundle_tar_damaged:
    case ErrorDetail::bundle_data_damaged:
    case ErrorDetail::bundle_ends_before_member:
    case ErrorDetail::bundle_member_unnamed:
    case ErrorDetail::bundle_member_not_file:
    case ErrorDetail::bundle_member_size_differs:
    case ErrorDetail::bundle_ends_before_manifest:
    case ErrorDetail::bundle_second_not_manifest:
    case ErrorDetail::bundle_manifest_size:
    case ErrorDetail::bundle_ends_in_member:
    case ErrorDetail::bundle_bytes_after_end:
    case ErrorDetail::bundle_unsafe_name:
    case ErrorDetail::bundle_link_beneath_link:
    case ErrorDetail::bundle_link_leaves:
    case ErrorDetail::bundle_beneath_link_or_file:
    case ErrorDetail::bundle_folder_missing:
    case ErrorDetail::bundle_files_rebuilt_differ:
    case ErrorDetail::journal_damaged:
    // The distinctions among these details aren't lost by sharing a branch: the whole error, and
    // not just a text chosen here, is passed on to failure_line below.
    case ErrorDetail::manifest_not_json:
    case ErrorDetail::manifest_not_object:
    case ErrorDetail::manifest_field_missing:
    case ErrorDetail::manifest_field_not_text:
    case ErrorDetail::manifest_field_not_count:
    case ErrorDetail::manifest_field_too_large:
    case ErrorDetail::manifest_field_not_digest:
    case ErrorDetail::manifest_field_not_list:
    case ErrorDetail::manifest_ignore_not_patterns:
    case ErrorDetail::manifest_link_target_invalid:
    case ErrorDetail::manifest_type_unknown:
    case ErrorDetail::manifest_operation_unknown:
    case ErrorDetail::manifest_entry_malformed:
    case ErrorDetail::manifest_state_invalid:
    case ErrorDetail::manifest_source_invalid:
    case ErrorDetail::manifest_data_invalid:
    case ErrorDetail::manifest_encoding_misfit:
    case ErrorDetail::manifest_operation_misfit:
    case ErrorDetail::manifest_not_in_order:
    case ErrorDetail::manifest_solid_mismatch:
    case ErrorDetail::manifest_solid_member:
    case ErrorDetail::manifest_solid_empty:
    case ErrorDetail::manifest_solid_too_large:
    case ErrorDetail::manifest_beneath_non_folder:
    case ErrorDetail::manifest_source_mismatch:
    case ErrorDetail::data_size_differs:
    case ErrorDetail::rebuilt_size_differs:
    case ErrorDetail::zstd_size_differs:
    case ErrorDetail::delta_too_long:
    case ErrorDetail::delta_no_trailer:
    case ErrorDetail::delta_for_other_file:
    case ErrorDetail::delta_damaged:
    case ErrorDetail::zstd_no_header:
    case ErrorDetail::zstd_not_one_frame:
    case ErrorDetail::zstd_undecodable:
    case ErrorDetail::plan_not_plan:
    case ErrorDetail::plan_no_line_end:
    case ErrorDetail::plan_no_manifest:
    case ErrorDetail::plan_manifest_refused:
    case ErrorDetail::plan_job_field_missing:
    case ErrorDetail::plan_job_field_not_digest:
    case ErrorDetail::plan_jobs_not_numbered:
    case ErrorDetail::plan_solid_not_last:
    case ErrorDetail::plan_solid_unknown_jobs:
    case ErrorDetail::plan_solid_file_too_large:
    case ErrorDetail::plan_solid_too_few:
    case ErrorDetail::plan_job_no_entry:
    case ErrorDetail::plan_job_misfit:
    case ErrorDetail::plan_jobs_not_in_order:
    case ErrorDetail::plan_jobs_missing:
    case ErrorDetail::plan_no_such_job:
    case ErrorDetail::part_unreadable:
    case ErrorDetail::part_not_file:
    case ErrorDetail::part_not_part:
    case ErrorDetail::part_no_header:
    case ErrorDetail::part_header_incomplete:
    case ErrorDetail::part_encoding_unknown:
    case ErrorDetail::part_digest_invalid:
    case ErrorDetail::part_size_wrong:
    case ErrorDetail::part_of_another_job:
    case ErrorDetail::part_misfit:
    case ErrorDetail::part_file_differs:
    case ErrorDetail::tree_output_is_terminal:
    case ErrorDetail::tree_output_is_folder:
    case ErrorDetail::tree_output_exists:
    case ErrorDetail::tree_input_is_terminal:
    case ErrorDetail::tree_output_inside_tree:
    case ErrorDetail::tree_cancelled:
    case ErrorDetail::tree_mode_unavailable:
    case ErrorDetail::cancelled:
    // Even none, which stands for no refusal in the file prompt, yields a text here, so control
    // can't run off the end of the function without a return value.
    case ErrorDetail::none: break;
  }
  // Asks for the line in the tool's voice and adds the line end, so this branch gives callers the
  // same kind of finished message as the fixed texts above.
  return failure_line(error, LineVoice::tool) + "\n";
}

}  // namespace quorvanta
