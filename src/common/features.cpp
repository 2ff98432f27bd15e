/*
 * Answers from build-time macros whether an optional library was compiled in, and turns a missing
 * one into an `Error` for callers that can't go on without it.
 */
#include "common/features.h"

#include "common/error.h"

namespace quorvanta {

bool feature_available(Feature feature) {
  switch (feature) {
#ifdef QUORVANTA_HAVE_DIVSUFSORT
    case Feature::best_matcher: return true;
#else
    case Feature::best_matcher: return false;
#endif
#ifdef QUORVANTA_HAVE_LZMA
    case Feature::xz_container: return true;
#else
    case Feature::xz_container: return false;
#endif
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

void feature_require(Feature feature, std::string_view subject) {
  if (feature_available(feature)) return;
  switch (feature) {
    // `throw_error` never returns, so control can't fall into the next case.
    case Feature::best_matcher: throw_error(ErrorCode::invalid_argument, ErrorDetail::matcher_unavailable);
    case Feature::xz_container:
      throw Error(ErrorCode::invalid_argument, ErrorDetail::container_unavailable, subject).with_related("xz");
  }
  throw_error(ErrorCode::internal, ErrorDetail::none, subject);
}

}  // namespace quorvanta
