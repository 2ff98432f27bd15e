/*
 * Runs the create and apply jobs from opening their files to the finished output, for tests that
 * only want the resulting bytes. Those bytes come from the outcome's memory block or are read back
 * from the output path, depending on the output's kind.
 */
#include "job_test_support.h"

#include <gtest/gtest.h>

namespace quorvanta::testing {

void write_pair(const TempDir& dir, const EditedPair& pair) {
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
}

Bytes bytes_of(const MemoryBlock& block) {
  const auto* data = static_cast<const unsigned char*>(block.data.get());
  return Bytes(data, data + block.size);
}

Bytes create_patch(const InputSpec& old_file, const InputSpec& new_file, const OutputSpec& patch,
                   const CreateOptions& options, CreateOutcome* outcome) {
  CreateFiles files = create_open({old_file, new_file, patch, OutputRules{}});
  JobEvents quiet;
  CreateOutcome made = create_run(files, options, quiet);
  // The block has to be copied before `made` is moved into `outcome` below.
  Bytes bytes = patch.kind == OutputKind::memory ? bytes_of(made.block) : read_file(patch.path);
  if (outcome != nullptr) *outcome = std::move(made);
  return bytes;
}

Bytes apply_patch(const InputSpec& old_file, const InputSpec& patch, const OutputSpec& new_file, JobEvents* events) {
  ApplyFiles files = apply_open({old_file, patch, new_file, OutputRules{}});
  JobEvents quiet;
  // `events` may be null: the job then reports to `quiet`.
  ApplyOutcome applied = apply_run(files, events != nullptr ? *events : quiet);
  return new_file.kind == OutputKind::memory ? bytes_of(applied.block) : read_file(new_file.path);
}

}  // namespace quorvanta::testing
