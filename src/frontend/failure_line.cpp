/*
 * Turns the facts of an Error into one line: the subject, what went wrong, the system's reason
 * when there is one, and a closing such as "; nothing was saved". failure_line gets the wording
 * for the error's detail from words_for, subject_line joins it to the subject and the reason, and
 * with_closing adds what the flags in Words ask for. Some details are worded from the error's
 * nested parts, so words_for and part_what call each other. No state is kept between calls; the
 * same facts, voice and job lead through the same choices.
 */
#include "frontend/failure_line.h"

#include <cinttypes>
#include <cstdio>

#include "frontend/display_name.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

// What a line says after its subject, what follows the system's reason
// (when there is one), and whether it ends in "; nothing was saved".
struct Words {
  // The system's reason is put right behind this text after a colon, so the text has to read well
  // in front of one, as "can't open" does.
  std::string what;
  // Unlike nothing_changed, this is a request that depends on the job: with_closing prints it only
  // for LineJob::writes.
  bool nothing_saved = false;
  bool nothing_changed = false;  // "; nothing was changed", the tree commands' closing
  // Comes after the system's reason and before either closing. The empty default lets the many
  // initialisers below leave it out; rename_failed is the one that fills it.
  std::string after_reason = {};
};

// Keeps the low 32 bits and pads to eight digits, so 255 reads "000000ff" and two checksums in one
// line have the same width. The buffer has room for the eight digits and the NUL.
std::string hex8(std::int64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, static_cast<std::uint32_t>(value));
  return text;
}

// A value that was not recorded is written as 0, so a line can still be built from incomplete
// facts.
std::string number(const std::optional<std::int64_t>& value) { return std::to_string(value.value_or(0)); }

// The container a compressed patch is stored in, as its refusals name it.
std::string container_of(const ErrorFacts& error) {
  // Without a recorded container the word "compressed" takes its place, which gives "its
  // compressed data end early".
  return error.related.empty() ? std::string("compressed") : display_name(error.related);
}

// The subject in quotes, as a line names it within its words.
std::string quoted(const ErrorFacts& error) {
  std::string text(1, '"');
  text += display_name(error.subject);
  text += '"';
  return text;
}

// A name of a tree or a bundle in single quotes, as the tree commands'
// words name one.
std::string single_quoted(std::string_view name) {
  // Controls and undecodable bytes in the name are already "?" by the time it is put between the
  // quotes.
  std::string text(1, '\'');
  text += display_name(name);
  text += '\'';
  return text;
}

// A kind that was not recorded is read as 0. Both absent and a number that matches no case leave
// the switch and read as "missing", so the result always fits after "is" or "expects".
std::string kind_word(const std::optional<std::int64_t>& kind) {
  switch (static_cast<TreeEntryKind>(kind.value_or(0))) {
    case TreeEntryKind::absent: break;
    case TreeEntryKind::file: return "a file";
    case TreeEntryKind::folder: return "a folder";
    case TreeEntryKind::link: return "a symbolic link";
  }
  return "missing";
}

// A field of a manifest by its place ("old_tree/digest", "entries/3/old"):
// "top" for the top, an entry as "entry 3", its parts by their roles ("old
// state", "source"), any other key in double quotes, each level after the
// one above it with "'s".
std::string manifest_place(std::string_view place) {
  // The empty place is the top level itself; manifest_parent relies on this for a key that has no
  // level above it.
  if (place.empty()) return "top";
  std::string text;
  // True only while the key directly behind an entry's number is handled. It decides whether "old"
  // means the entry's old state or is just a key to be quoted.
  bool in_entry = false;
  while (!place.empty()) {
    // Cuts off the key before the next slash. Without a slash, substr with npos takes all that is
    // left and place becomes empty, which ends the loop.
    const std::size_t slash = place.find('/');
    const std::string_view key = place.substr(0, slash);
    place = slash == std::string_view::npos ? std::string_view() : place.substr(slash + 1);
    if (!text.empty()) text += "'s ";
    // An entry's number is taken in the same step as "entries": "entries/3/old" adds "entry 3" and
    // leaves "old" for the next round, giving "entry 3's old state". A final "entries" has no
    // number behind it and is quoted like any other key.
    if (key == "entries" && !place.empty()) {
      const std::size_t end = place.find('/');
      text += "entry " + std::string(place.substr(0, end));
      place = end == std::string_view::npos ? std::string_view() : place.substr(end + 1);
      in_entry = true;
      // Skips the reset at the end of the loop, which would clear in_entry before the entry's part
      // is reached.
      continue;
    }
    if (in_entry && (key == "old" || key == "new")) {
      text += std::string(key) + " state";
    } else if (in_entry && (key == "source" || key == "data")) {
      text += key;
    } else {
      // Any other key is quoted, so "old_tree/digest" becomes "old_tree"'s "digest" with both
      // names in their own quotes.
      text += '"';
      text += display_name(key);
      text += '"';
    }
    // Keys further down are no longer parts of the entry: "entries/3/old/size" ends in a quoted
    // "size", after "entry 3's old state's".
    in_entry = false;
  }
  return text;
}

// The place of the level that holds the field at `place`, and the field's key.
std::string manifest_parent(std::string_view place) {
  // Splits at the last slash, so "entries/3/old/size" gives "entry 3's old state". A place without
  // a slash has the top level as its parent and gives "top".
  const std::size_t slash = place.rfind('/');
  return manifest_place(slash == std::string_view::npos ? std::string_view() : place.substr(0, slash));
}
std::string manifest_key(std::string_view place) {
  // The other half of the split in manifest_parent: "entries/3/old/size" gives size, and a place
  // without a slash is the key as a whole. The quotes are left to the callers.
  const std::size_t slash = place.rfind('/');
  return display_name(slash == std::string_view::npos ? place : place.substr(slash + 1));
}

// The two positional values are nothing_saved and nothing_changed, in the order of the fields in
// Words; swapping them would change the closing of every line built here.
Words damaged_bundle(std::string why) { return {"damaged or incomplete bundle: " + why, false, true}; }
// `why` continues the sentence after "its manifest", so it starts with a verb ("is not valid
// JSON") or with the place at fault ("entry 3 has an unknown type").
Words damaged_manifest(std::string why) { return damaged_bundle("its manifest " + why); }
// Sets neither flag, so these lines end without a closing, unlike those of damaged_bundle and
// refused.
Words not_a_bundle(std::string why) { return {"not a tree bundle: " + why}; }
Words refused(std::string why) { return {"refused: " + why, false, true}; }
// `what` is put between the quotes as it is, so a name from a bundle has to go through
// display_name first, as bundle_member_size_differs does. With actual 10 and expected 12 for a
// member m the line says: 'm' has 10 bytes, its manifest says 12.
Words size_differs(std::string_view what, const ErrorFacts& error) {
  return {"damaged bundle: '" + std::string(what) + "' has " + number(error.actual) + " bytes, its manifest says " +
              number(error.expected),
          false, true};
}
// A tree entry that is not something a bundle carries.
Words not_carried(std::string what) { return {what + "; a bundle carries only files, folders and symbolic links"}; }

// Declared ahead of its definition because words_for needs it, through the two functions below,
// and it needs words_for in turn.
std::string part_what(const ErrorFacts& part, LineVoice voice);

// Words the first nested part without its subject, for details whose cause is itself an error. An
// error without parts adds nothing, and front() is not called on an empty list.
std::string first_part(const ErrorFacts& error, LineVoice voice) {
  return error.parts.empty() ? std::string() : part_what(error.parts.front(), voice);
}

// The files of a tree that differ, at most five named, each with how.
std::string files_that_differ(const ErrorFacts& error, LineVoice voice) {
  std::string text;
  // Caps the names at five: with 7 parts, five are named and the text ends in " and 2 more"; with
  // exactly 5, nothing is added.
  const std::size_t shown = error.parts.size() < 5 ? error.parts.size() : 5;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ", ";
    // part_what already holds the part's own system reason and closing, so only the subject has to
    // be put in front.
    text += subject_line(error.parts[i].subject, part_what(error.parts[i], voice));
  }
  if (error.parts.size() > shown) text += " and " + std::to_string(error.parts.size() - shown) + " more";
  return text;
}

// Picks the wording by error.detail alone; the other facts only fill its gaps. Each named detail
// returns from inside the switch except none, which goes on to the line at the end. The meaning of
// actual, expected, related and reason changes with the detail, so a new case must match what the
// code raising the error stores in them. The voice chooses between words for the command line,
// which may name an option, and words for a user of the library.
Words words_for(const ErrorFacts& error, LineVoice voice, std::string_view output_argument) {
  const bool tool = voice == LineVoice::tool;
  // 0 stands for no system error, the same test subject_line makes before it adds a reason.
  const bool reason_known = error.system_error != 0;
  switch (error.detail) {
    case ErrorDetail::source_ended_early: return {"can't read: it ended early or a read failed", true};
    case ErrorDetail::source_changed: return {"changed while it was being read", true};
    case ErrorDetail::read_past_end: return {"can't read: a read past its end", true};
    // Worded like source_ended_early, but without a closing about what was saved.
    case ErrorDetail::read_failed: return {"can't read: it ended early or a read failed"};
    case ErrorDetail::file_too_big: return {"2 GiB or larger; only files below 2 GiB can be patched"};
    case ErrorDetail::patch_too_big: return {"2 GiB or larger; only patch files below 2 GiB can be read"};
    // The detail tells these four apart, the line does not: each means that the trailer was not
    // accepted.
    case ErrorDetail::not_a_patch:
    case ErrorDetail::new_name_unclosed:
    case ErrorDetail::old_size_too_big:
    case ErrorDetail::bad_checksum_fields: return {"not a valid Quorvanta file"};
    case ErrorDetail::record_cut_off:
      return {"damaged or incomplete: its last record is cut off by the end of the records", true};
    case ErrorDetail::record_cut_short: return {"damaged: a record is cut short or runs into the trailer"};
    case ErrorDetail::copy_outside_old:
      // Names both causes, since a copy from past the end does not tell a damaged patch from a
      // wrong old file.
      return {"damaged or was made from a different old file: it copies bytes from past the old file's end", true};
    case ErrorDetail::rebuilds_too_much:
      return {"damaged: it would rebuild a file of 2 GiB or more, larger than any file a patch is made from", true};
    case ErrorDetail::result_differs:
      return {
          "damaged: the file it rebuilds is not the one it was made to produce (its length or CRC-32 differs "
          "from the recorded one)",
          true};
    case ErrorDetail::checksums_required: return {"records no checksums, which --require-checksum asks for", true};
    case ErrorDetail::compressed_otherwise:
      // This refusal is about a container the patch should not be in, so it names the container
      // and tells the user what to do; the compressed_ details after it are about damaged data.
      return {"not a valid Quorvanta file: it is compressed with " + container_of(error) + "; decompress it first"};
    case ErrorDetail::compressed_ends_early: return {"damaged: its " + container_of(error) + " data end early", true};
    case ErrorDetail::compressed_corrupt:
    case ErrorDetail::compressed_changed: return {"damaged: its " + container_of(error) + " data are corrupt", true};
    case ErrorDetail::compressed_too_large:
      return {"damaged: it decompresses to 2 GiB or more, larger than any patch", true};
    case ErrorDetail::compressor_failed:
      return {"the " + container_of(error) + " stream of " + quoted(error) + " failed"};
    case ErrorDetail::container_unavailable:
      return {container_of(error) + " compressed patches are not available in this build"};
    case ErrorDetail::old_size_differs:
      // actual is the size found and expected the one the patch records: 100 and 120 give "it has
      // 100 bytes, the patch expects 120".
      return {"not the file this patch was made from: it has " + number(error.actual) + " bytes, the patch expects " +
                  number(error.expected),
              true};
    case ErrorDetail::old_crc_differs:
      // Checksums go through hex8, as CRC-32 values are usually written, while the sizes above
      // stay decimal.
      return {"not the file this patch was made from: its CRC-32 is " + hex8(error.actual.value_or(0)) +
                  ", the patch expects " + hex8(error.expected.value_or(0)),
              true};
    case ErrorDetail::changed_while_applied: return {"changed while the patch was being applied", true};
    case ErrorDetail::nothing_in_common:
      // Only the tool's words name the option; a program that calls the library has no such flag
      // to look for.
      return {tool ? "the files have nothing in common; no patch was written (--refuse-unrelated)"
                   : "the files have nothing in common; no patch was written"};
    case ErrorDetail::matcher_unavailable:
      return {tool ? "--best is not available in this build"
                   : "the smallest-patch matcher is not available in this build"};
    case ErrorDetail::names_too_long: return {"the file names are too long to be recorded in " + quoted(error), true};
    case ErrorDetail::changed_while_made: return {"changed while the patch was being made; nothing was saved"};
    case ErrorDetail::patch_not_rebuilt:
      // The tool's words name the file themselves through quoted, while the library's say "it" and
      // lean on the subject in front of the line.
      return {tool ? "the patch made for " + quoted(error) +
                         " does not rebuild it, so it was not saved. This is a fault of quorvanta; please report it "
                         "with the two files"
                   : "the patch made for it does not rebuild it, so it was not saved; this is a fault of "
                     "libquorvanta: please report it with the two files"};
    // The system's reason says why when it is known; the guess is for when
    // it is not.
    case ErrorDetail::write_failed: return {reason_known ? "can't write" : "can't write (is the disk full?)", true};
    case ErrorDetail::sync_failed: return {"can't save to the disk", true};
    case ErrorDetail::rename_failed:
      // The field names skip the two flags, which stay false, so the line closes with after_reason
      // alone: "can't put the new file in place at", the quoted name, a colon and the reason, then
      // "; it was left as it was".
      return {.what = "can't put the new file in place at " + quoted(error), .after_reason = "; it was left as it was"};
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
      // output_argument is what the caller calls its output and is put in as it stands: "-o" gives
      // "redirect it or give -o a file name instead of '-'". No other case uses it.
      return {"standard output is a terminal; redirect it or give " + std::string(output_argument) +
              " a file name instead of '-'"};
    case ErrorDetail::output_is_folder: return {"is a folder; give the name of a file to write"};
    case ErrorDetail::output_not_regular:
      return {"not a regular file (a device, a pipe or a socket); it can't be replaced"};
    case ErrorDetail::output_is_input: return {"is also an input; it would be lost; choose another output"};
    case ErrorDetail::stdout_is_input: return {"is also standard output; nothing was read; choose another output"};
    case ErrorDetail::output_exists: return {"already exists; use -f to replace it"};
    case ErrorDetail::output_no_reader: return {"a FIFO that nobody reads; start its reader first"};
    case ErrorDetail::output_is_terminal: return {"is a terminal; give the name of a file to write"};
    case ErrorDetail::no_old_path: return {"no old file was given"};
    case ErrorDetail::no_new_path: return {"no new file was given"};
    case ErrorDetail::no_patch_path: return {"no patch file was given"};
    case ErrorDetail::no_result_place: return {"no place for the new file's bytes was given"};
    case ErrorDetail::null_buffer: return {"a buffer of bytes was given as NULL"};
    case ErrorDetail::negative_threads: return {"the number of threads can't be negative"};
    case ErrorDetail::two_containers: return {"gzip and xz were both asked for; a patch is stored in one"};
    case ErrorDetail::no_old_tree: return {"no tree was given"};
    case ErrorDetail::no_new_tree: return {"no new tree was given"};
    case ErrorDetail::no_bundle_path: return {"no bundle was given"};
    case ErrorDetail::options_size:
      return {"the options were not filled by qv_options_init (their size is none this library reads)"};
    case ErrorDetail::options_unknown:
      return {"an option was set that this libquorvanta does not know (the program was built for a newer one)"};
    case ErrorDetail::applier_order:
      return {"the old file and the new file are each given once, before the first bytes of the patch"};
    case ErrorDetail::no_applier: return {"no applier was given"};
    case ErrorDetail::no_function: return {"a function was given as NULL"};
    case ErrorDetail::writer_refused: return {"the function given to take the new file's bytes refused them", true};
    case ErrorDetail::fed_after_finish: return {"was applied to its end already; it takes no more"};
    case ErrorDetail::cancelled: return {"cancelled", true};
    case ErrorDetail::out_of_memory: return {"out of memory"};
    // Release trees.
    case ErrorDetail::tree_read_failed: return {"can't read"};
    // The file-system failures from here to tree_rename_into_place_failed set neither flag, so
    // their lines say nothing about what the tree holds now. Why the step failed is left to the
    // system's reason that follows.
    case ErrorDetail::tree_read_folder_failed: return {"can't read the folder"};
    case ErrorDetail::tree_read_link_failed: return {"can't read the symbolic link"};
    case ErrorDetail::tree_open_folder_failed: return {"can't open the folder"};
    case ErrorDetail::tree_open_parent_failed: return {"can't open the folder of"};
    case ErrorDetail::tree_open_to_sync_failed: return {"can't open the folder to sync it"};
    case ErrorDetail::tree_open_to_set_mode_failed: return {"can't open to set the mode of"};
    case ErrorDetail::tree_create_failed: return {"can't create"};
    case ErrorDetail::tree_write_failed: return {"can't write"};
    case ErrorDetail::tree_reserve_failed: return {"can't make room for"};
    case ErrorDetail::tree_sync_failed: return {"can't sync"};
    // related is the name aimed at, while the subject in front of the line is the entry the error
    // is about.
    case ErrorDetail::tree_rename_failed: return {"can't rename to " + display_name(error.related)};
    case ErrorDetail::tree_remove_failed: return {"can't remove"};
    case ErrorDetail::tree_make_folder_failed: return {"can't make the folder"};
    case ErrorDetail::tree_remove_folder_failed: return {"can't remove the folder"};
    case ErrorDetail::tree_make_link_failed: return {"can't make the symbolic link"};
    case ErrorDetail::tree_hard_link_failed: return {"can't make a hard link of " + display_name(error.related)};
    case ErrorDetail::tree_set_mode_failed: return {"can't set the mode of"};
    case ErrorDetail::tree_lock_failed: return {"can't lock"};
    case ErrorDetail::tree_rename_into_place_failed: return {"can't rename the new tree into place"};
    // The cause arrives here as text in reason, not as a system error number, so it is added by
    // hand and goes through display_name.
    case ErrorDetail::bundle_write_failed: return {"can't write the bundle: " + display_name(error.reason)};
    case ErrorDetail::tree_not_a_folder: return {"not a folder"};
    case ErrorDetail::tree_entry_unsupported: return not_carried("a device, a pipe or a socket");
    case ErrorDetail::tree_name_unsupported:
      // The nested part says what is wrong with the name. A part with name_holds_nul makes this "a
      // name a bundle can't carry: it holds a NUL byte", followed by the list of what a bundle
      // carries.
      return not_carried("a name a bundle can't carry: it " + first_part(error, voice));
    case ErrorDetail::tree_link_leaves: return not_carried("a symbolic link that points outside the tree");
    case ErrorDetail::tree_not_old_tree:
      // Each differing file is worded from its own part, as in "lib/a: has 10 bytes, the bundle
      // expects 12"; the closing then comes once, after the whole list.
      return {"not the tree this bundle was made from: " + files_that_differ(error, voice), false, true};
    case ErrorDetail::tree_needed_files_differ:
      // The SHA-256 covers the needed files together, so a mismatch can't be pinned on one of
      // them, nor on the tree rather than the bundle; the line says both.
      return {
          "not the tree this bundle was made from, or the bundle is damaged: the files it needs, together, do "
          "not have the SHA-256 it records",
          false, true};
    case ErrorDetail::tree_busy: return {"another update of this tree is running", false, true};
    case ErrorDetail::tree_no_space:
      // expected holds the bytes needed and actual the bytes free: 500 and 200 give "the update
      // needs 500 bytes, 200 are free".
      return {"too little free space: the update needs " + number(error.expected) + " bytes, " + number(error.actual) +
                  " are free",
              false, true};
    case ErrorDetail::tree_update_pending:
      // The first text is made a std::string because + can't join it to the char pointer that the
      // choice below yields.
      return {std::string("an earlier update of this tree did not finish and was made by another bundle; apply that "
                          "bundle again to finish it, or ") +
              (tool ? "use --rollback" : "roll it back")};
    case ErrorDetail::tree_nothing_pending: return {"no unfinished update to roll back"};
    case ErrorDetail::tree_to_not_a_name: return {"is not a name for a new folder", false, true};
    case ErrorDetail::tree_to_exists:
      return {
          tool ? "exists already; --to builds a new folder" : "exists already; the new tree is built as a new folder",
          false, true};
    case ErrorDetail::tree_unknown_file_inside:
      // Here actual is the kind the entry is going to have, not the kind found as in
      // entry_kind_differs. With related "lib" and the kind link, the line ends in "where 'lib' is
      // to become a symbolic link".
      return {"holds a file this update does not know, where " + single_quoted(error.related) + " is to become " +
                  kind_word(error.actual),
              false, true};
    // The name_ details are bare predicates without a closing, because they are also set into
    // longer sentences: after "it" in tree_name_unsupported and after "which" in
    // bundle_unsafe_name. Rewording one has to keep all of these readable.
    case ErrorDetail::name_empty: return {"is empty"};
    case ErrorDetail::name_too_long: return {"is longer than 4096 bytes"};
    case ErrorDetail::name_absolute: return {"is an absolute path"};
    case ErrorDetail::name_holds_nul: return {"holds a NUL byte"};
    case ErrorDetail::name_holds_control: return {"holds a control character"};
    case ErrorDetail::name_holds_backslash: return {"holds a backslash"};
    case ErrorDetail::name_holds_colon: return {"holds a ':' (a drive or stream name on Windows)"};
    case ErrorDetail::name_not_utf8: return {"is not valid UTF-8"};
    case ErrorDetail::name_empty_component: return {"has an empty component ('//' or a '/' at the end)"};
    case ErrorDetail::name_dot_component: return {"holds a '.' or '..' component"};
    case ErrorDetail::name_long_component: return {"has a component longer than 255 bytes"};
    case ErrorDetail::name_trailing_dot: return {"has a component ending in a dot or a space"};
    case ErrorDetail::name_device: return {"is a Windows device name"};
    case ErrorDetail::name_listed_twice: return {"is listed twice"};
    case ErrorDetail::name_case_collision:
      // related is the other name of the pair; the subject is the one the line is about.
      return {"differs from " + single_quoted(error.related) +
              " only in case, which this file system does not tell apart"};
    // The entry_ details set no closing of their own. Otherwise the list that files_that_differ
    // makes would repeat it after each file.
    case ErrorDetail::entry_there_already: return {"is there already (" + kind_word(error.actual) + ")"};
    case ErrorDetail::entry_kind_differs:
      // Both kinds go through kind_word, so an entry that is not there reads "is missing, the
      // bundle expects a file".
      return {"is " + kind_word(error.actual) + ", the bundle expects " + kind_word(error.expected)};
    case ErrorDetail::entry_size_differs:
      return {"has " + number(error.actual) + " bytes, the bundle expects " + number(error.expected)};
    case ErrorDetail::entry_content_differs: return {"was changed here (its SHA-256 differs)"};
    case ErrorDetail::entry_mode_differs: return {"has another mode than the bundle expects"};
    case ErrorDetail::entry_link_differs: return {"points elsewhere than the bundle expects"};
    case ErrorDetail::entry_changed_since_read: return {"changed since the trees were read"};
    case ErrorDetail::entry_changed_since_plan: return {"changed since the plan was made"};
    case ErrorDetail::entry_changed_while_updated: return {"changed while the update was made"};
    case ErrorDetail::bundle_not_zstd: return not_a_bundle("it is not zstd-compressed");
    case ErrorDetail::bundle_empty: return not_a_bundle("it is empty");
    case ErrorDetail::bundle_is_folder: return not_a_bundle("it is a folder");
    case ErrorDetail::bundle_not_tar: return not_a_bundle("it is not a tar container");
    case ErrorDetail::bundle_no_format_member:
      // related is the member name that was expected at the start, not the one that was found.
      return not_a_bundle("it does not begin with the member " + single_quoted(error.related));
    case ErrorDetail::bundle_format_unknown: return not_a_bundle("its format member is not one this program reads");
    case ErrorDetail::bundle_version_unknown:
      return not_a_bundle("its format member names a version this program does not read");
    case ErrorDetail::manifest_not_tree: return not_a_bundle("its manifest is not a tree manifest");
    case ErrorDetail::manifest_version_unknown:
      // actual is the version found and expected the one this program reads: 3 and 2 give "its
      // version 3 is not one this program reads (2)".
      return not_a_bundle("its version " + number(error.actual) + " is not one this program reads (" +
                          number(error.expected) + ")");
    case ErrorDetail::bundle_ends_in_data: return damaged_bundle("it ends in the middle of its data");
    case ErrorDetail::bundle_window_too_large:
      return damaged_bundle("its compression needs more memory than a bundle may ask for");
    case ErrorDetail::bundle_compression_damaged:
      return damaged_bundle("its compressed data is damaged (" + display_name(error.reason) + ")");
    case ErrorDetail::bundle_bomb:
      return damaged_bundle("it expands to more than its manifest declares (a decompression bomb)");
    case ErrorDetail::bundle_tar_damaged:
      // The colon belongs to the reason and is added only with it, so an empty reason does not
      // leave the line ending in ": ". bundle_data_damaged does the same.
      return damaged_bundle("its tar container is damaged" +
                            (error.reason.empty() ? std::string() : ": " + display_name(error.reason)));
    case ErrorDetail::bundle_data_damaged:
      return damaged_bundle("its data is damaged" +
                            (error.reason.empty() ? std::string() : ": " + display_name(error.reason)));
    case ErrorDetail::bundle_ends_before_member:
      return damaged_bundle("it ends before its member " + single_quoted(error.related));
    case ErrorDetail::bundle_member_unnamed:
      // The first part serves only to carry the name of the member that belongs here; its detail
      // is not worded. With related "x" and a part for "y" the brackets hold 'x' where 'y'
      // belongs, and without parts just 'x'.
      return damaged_bundle(
          "it holds a member its manifest does not name (" + single_quoted(error.related) +
          (error.parts.empty() ? std::string() : " where " + single_quoted(error.parts.front().subject) + " belongs") +
          ")");
    case ErrorDetail::bundle_member_not_file:
      return damaged_bundle("its member " + single_quoted(error.related) + " is a link or a device, not a file");
    // The member name is made fit to show here, because size_differs adds what it is given
    // unchanged.
    case ErrorDetail::bundle_member_size_differs: return size_differs(display_name(error.related), error);
    case ErrorDetail::bundle_ends_before_manifest: return damaged_bundle("it ends before its manifest");
    case ErrorDetail::bundle_second_not_manifest: return damaged_bundle("its second member is not its manifest");
    case ErrorDetail::bundle_manifest_size: return damaged_bundle("its manifest is empty or larger than 64 MiB");
    case ErrorDetail::bundle_ends_in_member: return damaged_bundle("it ends in the middle of a member");
    case ErrorDetail::bundle_bytes_after_end: return damaged_bundle("it has bytes after its end");
    case ErrorDetail::bundle_unsafe_name:
      // Joins the name and its fault into one sentence: for "/a" and a part with name_absolute,
      // "it names '/a', which is an absolute path".
      return refused("it names " + single_quoted(error.related) + ", which " + first_part(error, voice));
    case ErrorDetail::bundle_link_beneath_link: return refused("it lies beneath a symbolic link");
    case ErrorDetail::bundle_link_leaves: return refused("a symbolic link that points outside the tree");
    case ErrorDetail::bundle_beneath_link_or_file:
      return refused("it lies beneath a symbolic link or a file of the tree");
    case ErrorDetail::bundle_folder_missing:
      return damaged_bundle("it places " + single_quoted(error.related) + " in a folder the tree does not have");
    case ErrorDetail::bundle_files_rebuilt_differ:
      // Here the rebuilt files fail the check, so the line blames the bundle alone, where
      // tree_needed_files_differ also allows for another tree.
      return {"damaged: the files rebuilt from it are not the ones it records (their SHA-256 differs)", false, true};
    case ErrorDetail::journal_damaged: return damaged_bundle("the journal of the unfinished update is damaged");
    case ErrorDetail::manifest_not_json: return damaged_manifest("is not valid JSON");
    // In the manifest_ details that call manifest_place, related is a slash-separated place in the
    // manifest, not a file name: "entries/3" gives "its manifest entry 3 is not an object".
    case ErrorDetail::manifest_not_object: return damaged_manifest(manifest_place(error.related) + " is not an object");
    case ErrorDetail::manifest_field_missing:
      // The missing field can't be described as a place of its own, so the line names the level
      // that should hold it: "entries/3/old/size" gives "entry 3's old state has no" and the
      // quoted size.
      return damaged_manifest(manifest_parent(error.related) + " has no \"" + manifest_key(error.related) + "\"");
    case ErrorDetail::manifest_field_not_text:
      // The field exists but holds the wrong sort of value, so it is named as belonging to its
      // parent. The count, size and digest details that follow are built the same way.
      return damaged_manifest(manifest_parent(error.related) + "'s \"" + manifest_key(error.related) +
                              "\" is not text");
    case ErrorDetail::manifest_field_not_count:
      return damaged_manifest(manifest_parent(error.related) + "'s \"" + manifest_key(error.related) +
                              "\" is not a count");
    case ErrorDetail::manifest_field_too_large:
      return damaged_manifest(manifest_parent(error.related) + "'s \"" + manifest_key(error.related) +
                              "\" is too large");
    case ErrorDetail::manifest_field_not_digest:
      return damaged_manifest(manifest_parent(error.related) + "'s \"" + manifest_key(error.related) +
                              "\" is not a SHA-256 in hex");
    case ErrorDetail::manifest_field_not_list:
      // The whole place is named here instead of parent and key, since the value as such is at
      // fault; "entries" alone appears in double quotes.
      return damaged_manifest(manifest_place(error.related) + " is not a list");
    case ErrorDetail::manifest_ignore_not_patterns:
      return damaged_manifest("\"ignore\" holds something other than patterns");
    case ErrorDetail::manifest_link_target_invalid:
      return damaged_manifest(manifest_place(error.related) + " has an empty or impossible link target");
    case ErrorDetail::manifest_type_unknown:
      return damaged_manifest(manifest_place(error.related) + " has an unknown type");
    case ErrorDetail::manifest_operation_unknown:
      return damaged_manifest(manifest_place(error.related) + " has an unknown operation");
    case ErrorDetail::manifest_entry_malformed:
      return damaged_manifest(manifest_place(error.related) + " is not a list of the fields its operation has");
    case ErrorDetail::manifest_state_invalid:
      // Relies on manifest_place calling the part a state: "entries/3/new" gives "entry 3's new
      // state is not one an entry of a tree can have".
      return damaged_manifest(manifest_place(error.related) + " is not one an entry of a tree can have");
    case ErrorDetail::manifest_source_invalid:
      return damaged_manifest(manifest_place(error.related) + " is not an old file's name, size and hash");
    case ErrorDetail::manifest_data_invalid:
      return damaged_manifest(manifest_place(error.related) + " is not an encoding with its size");
    case ErrorDetail::manifest_encoding_misfit:
      return damaged_manifest(manifest_place(error.related) + " has an encoding that does not fit its operation");
    case ErrorDetail::manifest_operation_misfit:
      // reason stands in brackets behind the entry here, and is not a cause set after a colon as
      // in the bundle_ details.
      return damaged_manifest(manifest_place(error.related) + " (" + display_name(error.reason) +
                              ") does not fit its old and new states");
    case ErrorDetail::manifest_not_in_order: return damaged_manifest("entries are not in name order");
    case ErrorDetail::manifest_solid_mismatch:
      return damaged_manifest("has solid entries without a solid frame, or the other way round");
    case ErrorDetail::manifest_solid_member: return damaged_manifest("names another solid member");
    case ErrorDetail::manifest_solid_empty: return damaged_manifest("has an empty solid frame");
    case ErrorDetail::manifest_solid_too_large:
      return damaged_manifest("has a solid frame larger than a bundle may have");
    case ErrorDetail::manifest_beneath_non_folder:
      // related is the name of a tree entry here, not a place in the manifest, so it is quoted
      // whole and not split at its slashes.
      return damaged_manifest("places " + single_quoted(error.related) + " beneath something not a folder");
    case ErrorDetail::manifest_source_mismatch:
      return damaged_manifest("takes " + single_quoted(error.related) + " from a source that is not that old file");
    // The three size details share the wording of a wrong member size and differ in what was
    // measured: the stored data, the rebuilt file or the zstd delta.
    case ErrorDetail::data_size_differs: return size_differs("its data", error);
    case ErrorDetail::rebuilt_size_differs: return size_differs("its rebuilt file", error);
    case ErrorDetail::zstd_size_differs: return size_differs("its zstd delta", error);
    case ErrorDetail::delta_too_long: return damaged_bundle("its delta rebuilds more bytes than recorded");
    case ErrorDetail::delta_no_trailer: return damaged_bundle("its patch has no valid trailer");
    case ErrorDetail::delta_for_other_file: return damaged_bundle("its patch is for another old file");
    case ErrorDetail::delta_damaged: return damaged_bundle("its patch is damaged");
    case ErrorDetail::zstd_no_header: return damaged_bundle("its zstd delta has no valid frame header");
    case ErrorDetail::zstd_not_one_frame: return damaged_bundle("its zstd delta is not one whole frame");
    case ErrorDetail::zstd_undecodable:
      return damaged_bundle("its zstd delta does not decode: " + display_name(error.reason));
    case ErrorDetail::plan_not_plan: return {"not a plan of this program"};
    case ErrorDetail::plan_no_line_end: return {"not a plan: its last line has no line end"};
    case ErrorDetail::plan_no_manifest: return {"not a plan: it has no manifest"};
    // The part is the refusal of the manifest itself and brings its closing along: a part with
    // manifest_not_json makes the line end in "is not valid JSON; nothing was changed".
    case ErrorDetail::plan_manifest_refused: return {"not a plan: " + first_part(error, voice)};
    case ErrorDetail::plan_job_field_missing:
      // In the details about a plan's jobs actual is the number of the job, not something
      // measured: 4 gives "damaged plan: job 4 has no", then the quoted field.
      return {"damaged plan: job " + number(error.actual) + " has no \"" + display_name(error.related) + "\""};
    case ErrorDetail::plan_job_field_not_digest:
      return {"damaged plan: job " + number(error.actual) + "'s \"" + display_name(error.related) +
              "\" is not a SHA-256"};
    case ErrorDetail::plan_jobs_not_numbered: return {"damaged plan: its jobs are not numbered in order"};
    case ErrorDetail::plan_solid_not_last: return {"damaged plan: its solid job is not its last"};
    case ErrorDetail::plan_solid_unknown_jobs: return {"damaged plan: its solid job names jobs it does not have"};
    case ErrorDetail::plan_solid_file_too_large: return {"damaged plan: its solid job takes a file too large for it"};
    case ErrorDetail::plan_solid_too_few: return {"damaged plan: its solid job takes fewer than two files"};
    case ErrorDetail::plan_job_no_entry: return {"damaged plan: job " + number(error.actual) + " names no entry"};
    case ErrorDetail::plan_job_misfit: return {"damaged plan: job " + number(error.actual) + " does not fit its entry"};
    case ErrorDetail::plan_jobs_not_in_order: return {"damaged plan: its jobs are not in entry order"};
    case ErrorDetail::plan_jobs_missing: return {"damaged plan: it has not one job for each file to ship"};
    case ErrorDetail::plan_no_such_job:
      // actual is the job asked for and limit the number of the last one: 9 and 5 give "has no job
      // 9 (its jobs are 1 to 5)".
      return {"has no job " + number(error.actual) + " (its jobs are 1 to " + number(error.limit) + ")"};
    // From here to part_file_differs the details are about files that hold a part of a plan's
    // work, not about the nested parts of an ErrorFacts. None of them sets a closing.
    case ErrorDetail::part_unreadable: return {"can't read the part"};
    case ErrorDetail::part_not_file: return {"not a part file"};
    case ErrorDetail::part_not_part: return {"not a part of a plan's job"};
    case ErrorDetail::part_no_header: return {"damaged part: it has no header"};
    case ErrorDetail::part_header_incomplete: return {"damaged part: its header is incomplete"};
    case ErrorDetail::part_encoding_unknown: return {"damaged part: unknown encoding"};
    case ErrorDetail::part_digest_invalid: return {"damaged part: its target digest is not a SHA-256"};
    case ErrorDetail::part_size_wrong: return {"damaged part: it is cut short or too long"};
    case ErrorDetail::part_of_another_job: return {"a part of another job or another plan"};
    case ErrorDetail::part_misfit: return {"a part that does not fit its job"};
    case ErrorDetail::part_file_differs: return {"a part whose file is not the one the plan recorded"};
    case ErrorDetail::tree_output_is_terminal:
      return {"is a terminal; redirect it or give a file name instead of '-'", false, true};
    case ErrorDetail::tree_output_is_folder: return {"is a folder; give the name of a file to write", false, true};
    // Worded like output_exists; the separate detail exists so that the line closes with "nothing
    // was changed".
    case ErrorDetail::tree_output_exists: return {"already exists; use -f to replace it", false, true};
    case ErrorDetail::tree_input_is_terminal:
      return {"is a terminal; pipe the bundle in or give its name instead of '-'", false, true};
    case ErrorDetail::tree_output_inside_tree:
      // related is the tree the output would lie in, while the subject is the output itself.
      return {"lies inside " + display_name(error.related) + ", which it is made from; write it elsewhere", false,
              true};
    // Differs from cancelled only in its closing, which speaks of the tree and is printed for any
    // job.
    case ErrorDetail::tree_cancelled: return {"cancelled", false, true};
    case ErrorDetail::tree_mode_unavailable: return {"the release-tree mode is not available in this build"};
    case ErrorDetail::none: break;
  }
  // Reached by none and by a value without a case. Nothing is known about the cause then, so the
  // line blames the program and not the user's files.
  return {tool ? "failed (a fault of quorvanta)" : "failed (a fault of libquorvanta)"};
}

// The words of `words` and their closing, after the system's reason. A job
// that writes nothing has nothing it could have saved.
std::string with_closing(std::string text, const Words& words, LineJob job = LineJob::writes) {
  // The order is fixed: after_reason completes the sentence about the failure, and the closings
  // follow it. nothing_saved also needs a job that writes, while nothing_changed is printed
  // whatever the job is.
  text += words.after_reason;
  if (words.nothing_saved && job == LineJob::writes) text += "; nothing was saved";
  if (words.nothing_changed) text += "; nothing was changed";
  return text;
}

// What a part says, without its subject, closing and all.
std::string part_what(const ErrorFacts& part, LineVoice voice) {
  // The output argument is left empty, since only stdout_is_terminal puts it into its words.
  const Words words = words_for(part, voice, {});
  // The subject is left out so that each caller can place it: files_that_differ puts it in front,
  // first_part does without. with_closing runs with its default job, so a part that asks for ";
  // nothing was saved" gets it whatever job the outer line is for.
  return with_closing(subject_line({}, words.what, part.system_error), words);
}

}  // namespace

std::string system_reason(int error_number) { return platform::error_text(error_number); }

// An empty subject drops the name with its colon, and a system_error of 0 drops the reason. With
// all three the line reads like "a.bin: can't open: Permission denied". Only the subject goes
// through display_name here; names inside `what` must have been through it already.
std::string subject_line(std::string_view subject, std::string_view what, int system_error) {
  std::string line;
  if (!subject.empty()) line += display_name(subject) + ": ";
  line += what;
  if (system_error != 0) line += ": " + system_reason(system_error);
  return line;
}

// Tells of a success, so it takes no Error and no closing. An empty copied_to means that no copy
// was made; with "b.bin" the line ends in "; copied to b.bin".
std::string up_to_date_line(std::string_view old_name, std::string_view copied_to) {
  std::string line = subject_line(old_name, "already up to date: it is the file this patch makes");
  if (!copied_to.empty()) line += "; copied to " + display_name(copied_to);
  return line;
}

// The steps run in this order because the reason has to stand between the words and the closing. A
// write_failed on out.bin with a known reason gives "out.bin: can't write", the reason, then ";
// nothing was saved"; for a job that does not write, the line stops after the reason.
std::string failure_line(const Error& error, LineVoice voice, std::string_view output_argument, LineJob job) {
  const Words words = words_for(error.facts(), voice, output_argument);
  return with_closing(subject_line(error.subject(), words.what, error.system_error()), words, job);
}

}  // namespace quorvanta
