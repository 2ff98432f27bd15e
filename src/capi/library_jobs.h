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

void library_apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                        const qv_options& options);

MemoryBlock library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch, std::size_t patch_size,
                                 const qv_options& options);

}  // namespace quorvanta
