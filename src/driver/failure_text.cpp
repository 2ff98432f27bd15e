#include "driver/failure_text.h"

#include "frontend/display_name.h"
#include "frontend/failure_line.h"

namespace quorvanta {
namespace {

// `format` with the shown `name` in place of its one "%s".
std::string with_name(const char* format, const std::string& name) {
  std::string text;
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == 's') {
      text += display_name(name);
      ++at;
    } else {
      text += *at;
    }
  }
  return text;
}

// The container a compressed patch is stored in, as its refusals name it.
std::string container_of(const Error& error) {
  return error.related().empty() ? std::string("compressed") : display_name(error.related());
}

}  // namespace

std::string failure_text(const Error& error) {
  const std::string& subject = error.subject();
  switch (error.detail()) {
    case ErrorDetail::source_ended_early:
      return with_name("Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n", subject);
    case ErrorDetail::source_changed:
      return with_name("\"%s\" changed while it was being read. Nothing was saved.\n", subject);
    case ErrorDetail::read_past_end: return "READ FAILURE!\n";
    case ErrorDetail::read_failed: return with_name("Can't read \"%s\": it ended early or a read failed.\n", subject);
    case ErrorDetail::file_too_big:
      return with_name("\"%s\" is 2 GiB or larger; only files below 2 GiB can be patched.\n", subject);
    case ErrorDetail::patch_too_big:
      return with_name("\"%s\" is 2 GiB or larger; only patch files below 2 GiB can be read.\n", subject);
    case ErrorDetail::not_a_patch:
    case ErrorDetail::old_size_too_big:
    case ErrorDetail::bad_checksum_fields: return with_name("\"%s\" is not a valid Quorvanta file.\n", subject);
    case ErrorDetail::new_name_unclosed: return with_name("\n\"%s\" is not a valid Quorvanta file.\n", subject);
    case ErrorDetail::record_cut_off:
      return with_name(
          "\"%s\" is damaged or incomplete: its last record is cut off by the end of the records. Nothing was "
          "saved.\n",
          subject);
    case ErrorDetail::record_cut_short:
      return with_name("\"%s\" is damaged: a record is cut short or runs into the trailer.\n", subject);
    case ErrorDetail::copy_outside_old:
      return with_name(
          "\"%s\" is damaged or was made from a different old file: it copies bytes from past the old file's end. "
          "Nothing was saved.\n",
          subject);
    case ErrorDetail::rebuilds_too_much:
      return with_name(
          "\"%s\" is damaged: it would rebuild a file of 2 GiB or more, larger than any file a patch is made "
          "from. Nothing was saved.\n",
          subject);
    case ErrorDetail::result_differs:
      return with_name(
          "\"%s\" is damaged: the file it rebuilds is not the one it was made to produce (its length or CRC-32 "
          "differs from the recorded one). Nothing was saved.\n",
          subject);
    case ErrorDetail::compressed_ends_early:
      return with_name("\"%s\" is damaged: its ", subject) + container_of(error) +
             " data end early. Nothing was saved.\n";
    case ErrorDetail::compressed_corrupt:
    case ErrorDetail::compressed_changed:
      return with_name("\"%s\" is damaged: its ", subject) + container_of(error) +
             " data are corrupt. Nothing was saved.\n";
    case ErrorDetail::compressed_too_large:
      return with_name(
          "\"%s\" is damaged: it decompresses to 2 GiB or more, larger than any patch. Nothing was saved.\n", subject);
    case ErrorDetail::compressor_failed:
      return "The " + container_of(error) + with_name(" stream of \"%s\" failed.\n", subject);
    case ErrorDetail::old_size_differs:
    case ErrorDetail::old_crc_differs: return "'Old' file is different from the one used to create this patch\n";
    case ErrorDetail::nothing_in_common: return "These files have nothing much in common\n";
    case ErrorDetail::names_too_long:
      return with_name("The file names are too long to be recorded in \"%s\". Nothing was saved.\n", subject);
    case ErrorDetail::changed_while_made:
      return with_name("\"%s\" changed while the patch was being made; nothing was saved.\n", subject);
    case ErrorDetail::patch_not_rebuilt:
      return with_name(
          "The patch made for \"%s\" does not rebuild it, so it was not saved. This is a fault of quorvanta; "
          "please report it with the two files.\n",
          subject);
    case ErrorDetail::write_failed:
      return with_name("Can't write \"%s\" (is the disk full?). Nothing was saved.\n", subject);
    case ErrorDetail::sync_failed: return with_name("Can't save \"%s\" to the disk. Nothing was saved.\n", subject);
    case ErrorDetail::rename_failed:
      return with_name("Can't put the new file in place at \"%s\"; it was left as it was.\n", subject);
    case ErrorDetail::stdout_write_failed: return with_name("Can't write \"%s\".\n", subject);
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
