// Files piped into and out of a job: standard input and standard output.
//
// The engines read their inputs at any offset, so a file read from standard
// input is held whole in memory first. An output for standard output is held
// too and written out only at its commit, once the job has checked it: a
// damaged patch or a failed verification writes nothing there, and a write
// that fails after the first byte still ends the job with an error.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_stream.h"
#include "common/held_source.h"

namespace quorvanta {

inline constexpr const char* kStdinName = "standard input";
inline constexpr const char* kStdoutName = "standard output";

// Everything on standard input. Throws Error naming standard input: too_big
// (file_too_big, with the limit) when it holds `limit` bytes or more, as soon
// as `limit` bytes have arrived (no more are read or held); cant_read
// (read_failed, with the system's error number) when a read fails.
HeldSource stdin_read_whole(std::uint64_t limit = 0x80000000u);

class StdoutSink final : public ByteSink {
 public:
  StdoutSink() : held_(kStdoutName) {}
  const std::string& name() const override { return held_.name(); }
  void append(const void* data, std::size_t length) override { held_.append(data, length); }
  std::uint64_t appended() const override { return held_.appended(); }
  // Writes everything appended to standard output; a failure throws
  // Error(cant_write, stdout_write_failed) with the system's error number.
  void commit() override;
  void discard() noexcept override { held_.discard(); }

 private:
  MemorySink held_;
};

}  // namespace quorvanta
