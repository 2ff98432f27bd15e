// What this build can do beyond the patch format itself.
//
// Two features rest on libraries that not every platform's distribution
// ships (the Windows build has only zlib): the suffix sorter behind the
// smallest-patch matcher, and liblzma behind the xz container. A build
// without one still has the code that asks for it; asking fails here, in
// this one place, with a message that says so, never with a lesser patch or
// a misreading.
#pragma once

#include <string_view>

namespace quorvanta {

enum class Feature {
  best_matcher,  // builder/suffix_matcher.h, with libdivsufsort
  xz_container,  // common/xz_stream.h, with liblzma
};

// True when this build has `feature`.
bool feature_available(Feature feature);

// Returns when this build has `feature`; otherwise throws
// Error(invalid_argument) with the detail matcher_unavailable, or
// container_unavailable with "xz" as its related name and `subject` (the
// file it was wanted for, or none) as its subject.
void feature_require(Feature feature, std::string_view subject = {});

}  // namespace quorvanta
