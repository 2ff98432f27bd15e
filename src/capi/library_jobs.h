// The three jobs of the C library, in C++: each maps the caller's arguments
// and options onto the job layer (jobs/), which throws for any failure and
// leaves the caller's paths as they were.
#pragma once

#include <cstddef>
#include <string>

#include "jobs/job_output.h"
#include "quorvanta.h"

namespace quorvanta {

void library_create_file(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         const qv_options& options);

// What an apply gives besides its failures: the new file's bytes (for a
// buffer) and, when the old file already was the new file, the library's
// line that says so (QV_ALREADY_UP_TO_DATE); empty otherwise.
struct LibraryApplied {
  MemoryBlock block;
  std::string up_to_date;
};

LibraryApplied library_apply_file(const std::string& old_path, const std::string& patch_path,
                                  const std::string& new_path, const qv_options& options);

LibraryApplied library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch,
                                    std::size_t patch_size, const qv_options& options);

}  // namespace quorvanta
