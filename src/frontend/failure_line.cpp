#include "frontend/failure_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "frontend/display_name.h"

namespace quorvanta {
namespace {

// What a line says after its subject, and whether it ends in "; nothing was
// saved" (after the system's reason, when there is one).
struct Words {
  std::string what;
  bool nothing_saved = false;
};

std::string hex8(std::int64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, static_cast<std::uint32_t>(value));
  return text;
}

std::string number(const std::optional<std::int64_t>& value) { return std::to_string(value.value_or(0)); }

// The container a compressed patch is stored in, as its refusals name it.
std::string container_of(const Error& error) {
  return error.related().empty() ? std::string("compressed") : display_name(error.related());
}

// The subject in quotes, as a line names it within its words.
std::string quoted(const Error& error) {
  std::string text(1, '"');
  text += display_name(error.subject());
  text += '"';
  return text;
}

Words words_for(const Error& error, LineVoice voice, std::string_view output_argument) {
  const bool tool = voice == LineVoice::tool;
  switch (error.detail()) {
    case ErrorDetail::source_ended_early: return {"can't read: it ended early or a read failed", true};
    case ErrorDetail::source_changed: return {"changed while it was being read", true};
    case ErrorDetail::read_past_end: return {"can't read: a read past its end", true};
    case ErrorDetail::read_failed: return {"can't read: it ended early or a read failed"};
    case ErrorDetail::file_too_big: return {"2 GiB or larger; only files below 2 GiB can be patched"};
    case ErrorDetail::patch_too_big: return {"2 GiB or larger; only patch files below 2 GiB can be read"};
    case ErrorDetail::not_a_patch:
    case ErrorDetail::new_name_unclosed:
    case ErrorDetail::old_size_too_big:
    case ErrorDetail::bad_checksum_fields: return {"not a valid Quorvanta file"};
    case ErrorDetail::record_cut_off:
      return {"damaged or incomplete: its last record is cut off by the end of the records", true};
    case ErrorDetail::record_cut_short: return {"damaged: a record is cut short or runs into the trailer"};
    case ErrorDetail::copy_outside_old:
      return {"damaged or was made from a different old file: it copies bytes from past the old file's end", true};
    case ErrorDetail::rebuilds_too_much:
      return {"damaged: it would rebuild a file of 2 GiB or more, larger than any file a patch is made from", true};
    case ErrorDetail::result_differs:
      return {
          "damaged: the file it rebuilds is not the one it was made to produce (its length or CRC-32 differs "
          "from the recorded one)",
          true};
    case ErrorDetail::checksums_required: return {"records no checksums, which --require-checksum asks for", true};
    case ErrorDetail::compressed_ends_early: return {"damaged: its " + container_of(error) + " data end early", true};
    case ErrorDetail::compressed_corrupt:
    case ErrorDetail::compressed_changed: return {"damaged: its " + container_of(error) + " data are corrupt", true};
    case ErrorDetail::compressed_too_large:
      return {"damaged: it decompresses to 2 GiB or more, larger than any patch", true};
    case ErrorDetail::compressor_failed:
      return {"the " + container_of(error) + " stream of " + quoted(error) + " failed"};
    case ErrorDetail::old_size_differs:
      return {"not the file this patch was made from: it has " + number(error.actual()) + " bytes, the patch expects " +
                  number(error.expected()),
              true};
    case ErrorDetail::old_crc_differs:
      return {"not the file this patch was made from: its CRC-32 is " + hex8(error.actual().value_or(0)) +
                  ", the patch expects " + hex8(error.expected().value_or(0)),
              true};
    case ErrorDetail::nothing_in_common:
      return {tool ? "the files have nothing in common; no patch was written (--refuse-unrelated)"
                   : "the files have nothing in common; no patch was written"};
    case ErrorDetail::names_too_long: return {"the file names are too long to be recorded in " + quoted(error), true};
    case ErrorDetail::changed_while_made: return {"changed while the patch was being made; nothing was saved"};
    case ErrorDetail::patch_not_rebuilt:
      return {tool ? "the patch made for " + quoted(error) +
                         " does not rebuild it, so it was not saved. This is a fault of quorvanta; please report it "
                         "with the two files"
                   : "the patch made for it does not rebuild it, so it was not saved; this is a fault of "
                     "libquorvanta: please report it with the two files"};
    case ErrorDetail::write_failed: return {"can't write (is the disk full?)", true};
    case ErrorDetail::sync_failed: return {"can't save to the disk", true};
    case ErrorDetail::rename_failed:
      return {"can't put the new file in place at " + quoted(error) + "; it was left as it was"};
    case ErrorDetail::stdout_write_failed: return {"can't write"};
    case ErrorDetail::cant_create_output: return {"can't create a file beside it (is its folder there and writable?)"};
    case ErrorDetail::read_back_failed: return {"can't read it back to check it; nothing was saved"};
    case ErrorDetail::memory_output_outgrew: return {"outgrew the size its patch was measured to rebuild"};
    case ErrorDetail::input_is_folder: return {"is a folder, not a file"};
    case ErrorDetail::input_not_regular:
      return {"not a regular file (a device, a pipe or a socket); only regular files can be read"};
    case ErrorDetail::input_link_loop:
    case ErrorDetail::output_link_loop: return {"a symbolic link that loops or goes through too many links"};
    case ErrorDetail::open_failed: return {"can't open"};
    case ErrorDetail::stdin_is_terminal:
      return {"standard input is a terminal; pipe the file in or give its name instead of '-'"};
    case ErrorDetail::stdout_is_terminal:
      return {"standard output is a terminal; redirect it or give " + std::string(output_argument) +
              " a file name instead of '-'"};
    case ErrorDetail::output_is_folder: return {"is a folder; give the name of a file to write"};
    case ErrorDetail::output_not_regular:
      return {"not a regular file (a device, a pipe or a socket); it can't be replaced"};
    case ErrorDetail::output_is_input: return {"is also an input; it would be lost; choose another output"};
    case ErrorDetail::output_exists: return {"already exists; use -f to replace it"};
    case ErrorDetail::no_old_path: return {"no old file was given"};
    case ErrorDetail::no_new_path: return {"no new file was given"};
    case ErrorDetail::no_patch_path: return {"no patch file was given"};
    case ErrorDetail::no_result_place: return {"no place for the new file's bytes was given"};
    case ErrorDetail::null_buffer: return {"a buffer of bytes was given as NULL"};
    case ErrorDetail::negative_threads: return {"the number of threads can't be negative"};
    case ErrorDetail::out_of_memory: return {"out of memory"};
    case ErrorDetail::none: break;
  }
  return {tool ? "failed (a fault of quorvanta)" : "failed (a fault of libquorvanta)"};
}

}  // namespace

std::string system_reason(int error_number) {
  if (error_number == 0) return {};
  return std::strerror(error_number);
}

std::string subject_line(std::string_view subject, std::string_view what, int system_error) {
  std::string line;
  if (!subject.empty()) line += display_name(subject) + ": ";
  line += what;
  if (system_error != 0) line += ": " + system_reason(system_error);
  return line;
}

std::string failure_line(const Error& error, LineVoice voice, std::string_view output_argument) {
  const Words words = words_for(error, voice, output_argument);
  std::string line = subject_line(error.subject(), words.what, error.system_error());
  if (words.nothing_saved) line += "; nothing was saved";
  return line;
}

}  // namespace quorvanta
