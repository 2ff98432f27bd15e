// The three jobs of the C library, in C++: each throws for any failure and
// leaves the caller's paths as they were. The engines throw `Error`; what
// the library finds wrong itself is a `LibraryFailure`, already in the words
// of `quorvanta` (common/error_line.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "quorvanta.h"

namespace quorvanta {

struct LibraryFailure {
  ErrorCode code;
  std::string line;
};

// Throws LibraryFailure(code, error_line(subject, what, system_error)).
[[noreturn]] void library_fail(ErrorCode code, std::string_view subject, std::string_view what, int system_error = 0);

// A block of bytes from the allocator that qv_free releases.
struct LibraryBlock {
  void* data = nullptr;
  std::size_t size = 0;
};

void library_create_file(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         const qv_options& options);

void library_apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                        const qv_options& options);

LibraryBlock library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch, std::size_t patch_size,
                                  const qv_options& options);

}  // namespace quorvanta
