// The three jobs of the C library, in C++: each throws `Error` for any
// failure and leaves the caller's paths as they were.
#pragma once

#include <cstddef>
#include <string>

#include "quorvanta.h"

namespace quorvanta {

// A block of bytes from the allocator that qv_free releases.
struct LibraryBlock {
  void* data = nullptr;
  std::size_t size = 0;
};

void library_create_file(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         const qv_options& options);

void library_apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                        const qv_options& options);

LibraryBlock library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch,
                                  std::size_t patch_size, const qv_options& options);

}  // namespace quorvanta
