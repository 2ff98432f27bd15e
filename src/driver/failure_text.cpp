#include "driver/failure_text.h"

#include "frontend/console.h"
#include "frontend/display_name.h"
#include "frontend/failure_line.h"

namespace quorvanta {
namespace {

// The container a compressed patch is stored in, as its refusals name it.
std::string container_of(const Error& error) {
  return error.related().empty() ? std::string("compressed") : display_name(error.related());
}

}  // namespace

std::string failure_text(const Error& error) {
  const char* name = error.subject().c_str();
  switch (error.detail()) {
    case ErrorDetail::source_ended_early:
      return message_text("Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n", name);
    case ErrorDetail::source_changed:
      return message_text("\"%s\" changed while it was being read. Nothing was saved.\n", name);
    case ErrorDetail::read_past_end: return "READ FAILURE!\n";
    case ErrorDetail::read_failed: return message_text("Can't read \"%s\": it ended early or a read failed.\n", name);
    case ErrorDetail::file_too_big:
      return message_text("\"%s\" is 2 GiB or larger; only files below 2 GiB can be patched.\n", name);
    case ErrorDetail::patch_too_big:
      return message_text("\"%s\" is 2 GiB or larger; only patch files below 2 GiB can be read.\n", name);
    case ErrorDetail::not_a_patch:
    case ErrorDetail::old_size_too_big:
    case ErrorDetail::bad_checksum_fields: return message_text("\"%s\" is not a valid Quorvanta file.\n", name);
    case ErrorDetail::new_name_unclosed: return message_text("\n\"%s\" is not a valid Quorvanta file.\n", name);
    case ErrorDetail::record_cut_off:
      return message_text(
          "\"%s\" is damaged or incomplete: its last record is cut off by the end of the records. Nothing was "
          "saved.\n",
          name);
    case ErrorDetail::record_cut_short:
      return message_text("\"%s\" is damaged: a record is cut short or runs into the trailer.\n", name);
    case ErrorDetail::copy_outside_old:
      return message_text(
          "\"%s\" is damaged or was made from a different old file: it copies bytes from past the old file's end. "
          "Nothing was saved.\n",
          name);
    case ErrorDetail::rebuilds_too_much:
      return message_text(
          "\"%s\" is damaged: it would rebuild a file of 2 GiB or more, larger than any file a patch is made "
          "from. Nothing was saved.\n",
          name);
    case ErrorDetail::result_differs:
      return message_text(
          "\"%s\" is damaged: the file it rebuilds is not the one it was made to produce (its length or CRC-32 "
          "differs from the recorded one). Nothing was saved.\n",
          name);
    case ErrorDetail::compressed_ends_early:
      return message_text("\"%s\" is damaged: its ", name) + container_of(error) +
             " data end early. Nothing was saved.\n";
    case ErrorDetail::compressed_corrupt:
    case ErrorDetail::compressed_changed:
      return message_text("\"%s\" is damaged: its ", name) + container_of(error) +
             " data are corrupt. Nothing was saved.\n";
    case ErrorDetail::compressed_too_large:
      return message_text(
          "\"%s\" is damaged: it decompresses to 2 GiB or more, larger than any patch. Nothing was saved.\n", name);
    case ErrorDetail::compressor_failed:
      return "The " + container_of(error) + message_text(" stream of \"%s\" failed.\n", name);
    case ErrorDetail::old_size_differs:
    case ErrorDetail::old_crc_differs: return "'Old' file is different from the one used to create this patch\n";
    case ErrorDetail::nothing_in_common: return "These files have nothing much in common\n";
    case ErrorDetail::names_too_long:
      return message_text("The file names are too long to be recorded in \"%s\". Nothing was saved.\n", name);
    case ErrorDetail::changed_while_made:
      return message_text("\"%s\" changed while the patch was being made; nothing was saved.\n", name);
    case ErrorDetail::patch_not_rebuilt:
      return message_text(
          "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
          "please report it with the two files.\n",
          name);
    case ErrorDetail::write_failed:
      return message_text("Can't write \"%s\" (is the disk full?). Nothing was saved.\n", name);
    case ErrorDetail::sync_failed: return message_text("Can't save \"%s\" to the disk. Nothing was saved.\n", name);
    case ErrorDetail::rename_failed:
      return message_text("Can't put the new file in place at \"%s\"; it was left as it was.\n", name);
    case ErrorDetail::stdout_write_failed: return message_text("Can't write \"%s\".\n", name);
    case ErrorDetail::out_of_memory: return "Out of memory.\n";
    // What the tool never meets: its prompts say themselves why a chosen
    // file did not open, it reads no standard input and writes no standard
    // output, and it neither checks its patch nor takes arguments.
    case ErrorDetail::checksums_required:
    case ErrorDetail::cant_create_output:
    case ErrorDetail::read_back_failed:
    case ErrorDetail::memory_output_outgrew:
    case ErrorDetail::input_is_folder:
    case ErrorDetail::input_not_regular:
    case ErrorDetail::input_link_loop:
    case ErrorDetail::open_failed:
    case ErrorDetail::stdin_is_terminal:
    case ErrorDetail::stdout_is_terminal:
    case ErrorDetail::output_is_folder:
    case ErrorDetail::output_not_regular:
    case ErrorDetail::output_link_loop:
    case ErrorDetail::output_is_input:
    case ErrorDetail::output_exists:
    case ErrorDetail::no_old_path:
    case ErrorDetail::no_new_path:
    case ErrorDetail::no_patch_path:
    case ErrorDetail::no_result_place:
    case ErrorDetail::null_buffer:
    case ErrorDetail::negative_threads:
    case ErrorDetail::none: break;
  }
  return failure_line(error, LineVoice::tool) + "\n";
}

}  // namespace quorvanta
