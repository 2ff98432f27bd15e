#include "capi/library_jobs.h"

#include "common/error.h"

namespace quorvanta {

// The engines still end the process on a failure; until they report it,
// the library offers no job rather than one that could end its caller.
void library_create_file(const std::string&, const std::string&, const std::string&, const qv_options&) {
  throw_error(ErrorCode::internal, "Creating patches is not available in this build of libquorvanta.\n");
}

void library_apply_file(const std::string&, const std::string&, const std::string&, const qv_options&) {
  throw_error(ErrorCode::internal, "Applying patches is not available in this build of libquorvanta.\n");
}

LibraryBlock library_apply_buffer(const void*, std::size_t, const void*, std::size_t, const qv_options&) {
  throw_error(ErrorCode::internal, "Applying patches is not available in this build of libquorvanta.\n");
}

}  // namespace quorvanta
