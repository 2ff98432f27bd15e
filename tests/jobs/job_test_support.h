// What the tests of the jobs share: a pair in a scratch folder, and the
// jobs run on it from paths.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "jobs/apply_job.h"
#include "jobs/create_job.h"
#include "support/edited_pair.h"
#include "support/temp_dir.h"

namespace quorvanta::testing {

// old.bin and new.bin of `pair` in `dir`.
void write_pair(const TempDir& dir, const EditedPair& pair);

// The bytes of a memory block.
Bytes bytes_of(const MemoryBlock& block);

// The create job from paths (no replacing of an existing output); the
// patch's bytes for a memory output, what the patch's path holds for a file.
Bytes create_patch(const InputSpec& old_file, const InputSpec& new_file, const OutputSpec& patch,
                   const CreateOptions& options, CreateOutcome* outcome = nullptr);

// The apply job; the new file's bytes (for a file output, what its path
// holds afterwards).
Bytes apply_patch(const InputSpec& old_file, const InputSpec& patch, const OutputSpec& new_file,
                  JobEvents* events = nullptr);

// The Error `work` throws; fails the test when it throws none.
template <typename Work>
std::optional<Error> error_of(Work work) {
  try {
    work();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was thrown";
  return std::nullopt;
}

}  // namespace quorvanta::testing
