/*
 * Reads a patch's trailer, prints its name lines and returns it, or throws a refusal; both
 * overloads get a verdict from their own reader and leave printing and refusing to one helper.
 */
#include "driver/trailer_lines.h"

#include <utility>

#include "frontend/console.h"
#include "frontend/display_name.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

// Prints the name lines of `trailer`, which the reader of `patch_name` gave
// `verdict`, and refuses as the comment in the header says.
Trailer show_read_trailer(TrailerVerdict verdict, Trailer trailer, const std::string& patch_name) {
  trailer.old_name = platform::recorded_file_name(trailer.old_name);
  trailer.new_name = platform::recorded_file_name(trailer.new_name);
  switch (verdict) {
    case TrailerVerdict::too_big:
    case TrailerVerdict::unreadable:
    // trailer_refuse throws, so control does not fall into the cases below, and nothing has been
    // printed yet.
    case TrailerVerdict::not_a_patch: trailer_refuse(verdict, patch_name);
    case TrailerVerdict::new_name_unclosed:
    case TrailerVerdict::old_size_too_big:
    case TrailerVerdict::bad_checksum_fields:
    case TrailerVerdict::accepted: break;
  }
  report("\nThis Patch was generated from...\n -> orig-file \"%s\"", display_name(trailer.old_name).c_str());
  // The new name has no end, so its line is left out and only the old name has been shown.
  if (verdict == TrailerVerdict::new_name_unclosed) trailer_refuse(verdict, patch_name);
  report("\n ->  new-file \"%s\"\n\n", display_name(trailer.new_name).c_str());
  // Just the verdicts on the old size and the checksum fields are left to refuse here, after both
  // names are shown.
  if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch_name);
  return trailer;
}

}  // namespace

Trailer show_trailer(PatchInput& patch) {
  Trailer trailer;
  const TrailerVerdict verdict = patch_trailer(patch, trailer);
  return show_read_trailer(verdict, std::move(trailer), patch.name());
}

Trailer show_trailer(ByteSource& patch) {
  Trailer trailer;
  const TrailerVerdict verdict = trailer_read(patch, trailer);
  return show_read_trailer(verdict, std::move(trailer), patch.name());
}

}  // namespace quorvanta
