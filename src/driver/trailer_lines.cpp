#include "driver/trailer_lines.h"

#include "frontend/console.h"
#include "frontend/display_name.h"
#include "platform/platform.h"

namespace quorvanta {

Trailer show_trailer(ByteSource& patch) {
  Trailer trailer;
  const TrailerVerdict verdict = trailer_read(patch, trailer);
  trailer.old_name = platform::recorded_file_name(trailer.old_name);
  trailer.new_name = platform::recorded_file_name(trailer.new_name);
  switch (verdict) {
    case TrailerVerdict::too_big:
    case TrailerVerdict::unreadable:
    case TrailerVerdict::not_a_patch: trailer_refuse(verdict, patch.name());
    case TrailerVerdict::new_name_unclosed:
    case TrailerVerdict::old_size_too_big:
    case TrailerVerdict::bad_checksum_fields:
    case TrailerVerdict::accepted: break;
  }
  report("\nThis Patch was generated from...\n -> orig-file \"%s\"", display_name(trailer.old_name).c_str());
  if (verdict == TrailerVerdict::new_name_unclosed) trailer_refuse(verdict, patch.name());
  report("\n ->  new-file \"%s\"\n\n", display_name(trailer.new_name).c_str());
  if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch.name());
  return trailer;
}

}  // namespace quorvanta
