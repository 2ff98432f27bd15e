// The C library's streaming apply (qv_applier): the old file and the new
// file given once each, then the patch fed in pieces to the job layer's
// ApplyStream, which the patch's end checks and saves.
//
// Every failure is kept: the call that met it throws it, and so does every
// later one, as the header promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "capi/progress.h"
#include "jobs/apply_stream.h"
#include "jobs/job_input.h"
#include "jobs/job_output.h"
#include "quorvanta.h"

namespace quorvanta {

class LibraryApplier {
 public:
  explicit LibraryApplier(const qv_options& options);
  ~LibraryApplier();
  LibraryApplier(const LibraryApplier&) = delete;
  LibraryApplier& operator=(const LibraryApplier&) = delete;

  // The C functions' arguments, checked here, so that a mistake fails the
  // applier like any other failure.
  void old_file(const char* path);
  void old_buffer(const void* data, std::size_t size);
  void old_reader(std::uint64_t size, qv_read_fn read, void* user);
  void new_file(const char* path);
  void new_writer(qv_write_fn write, void* user);
  void feed(const void* data, std::size_t length);
  void finish();

 private:
  class WriterSink;

  template <typename Step>
  void guarded(Step step);
  void refuse_unless_first_old() const;
  void refuse_unless_first_new() const;

  Progress progress_;
  JobInput old_file_;
  std::unique_ptr<WriterSink> writer_;
  JobOutput new_file_;
  std::unique_ptr<ApplyStream> stream_;
  std::exception_ptr failure_;
};

}  // namespace quorvanta
