// The output of a job: where its result goes, pending until the job commits
// it.
//
//   file             an OutputFile (common/output_file.h): written beside
//                    the chosen path and put in its place only when whole,
//                    synced; the path keeps what it held on any failure
//   standard output  held, and written out only at the commit
//   memory           one block from the allocator (std::malloc), given to
//                    the caller in the job's result: exactly the size the
//                    job measured (`reserve`), or grown as the bytes come
//   caller           a sink of the front end's own, handed the bytes as
//                    they come (a library caller's function that takes
//                    them): what it was given is the result only once the
//                    job commits it
//   nowhere          counted and kept nowhere: every check of the job runs,
//                    and nothing is written
//
// What a job refuses to write to is refused before anything is opened, by
// `output_check`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "common/byte_stream.h"
#include "common/output_file.h"
#include "jobs/job_input.h"

namespace quorvanta {

enum class OutputKind { file, standard_output, memory, caller, nowhere };

struct OutputSpec {
  OutputKind kind = OutputKind::file;
  std::string path;          // file: as chosen; memory, nowhere: what failures call it
  ByteSink* sink = nullptr;  // caller: not owned; must outlive the job
  // file: a character device or a FIFO at the path (the null device, a pipe
  // to a reader) is written into as a stream (standard_streams.h) instead
  // of being refused; a regular file is replaced as ever.
  bool into_stream = false;

  static OutputSpec file(std::string path);
  static OutputSpec standard_output();
  static OutputSpec memory(std::string name);
  static OutputSpec caller(ByteSink& sink);
  static OutputSpec nowhere(std::string name);
};

// An output that keeps nothing and only counts: a job's checks run on it
// without a byte being held.
class NowhereSink final : public ByteSink {
 public:
  explicit NowhereSink(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void append(const void*, std::size_t length) override { appended_ += length; }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

 private:
  std::string name_;
  std::uint64_t appended_ = 0;
};

// What a front end allows a job to write over.
struct OutputRules {
  // An existing file is replaced; false: refused (output_exists).
  bool replace_existing = true;
};

// Refuses, before anything is opened, an output the job can't or must not
// write, with Error(invalid_argument) naming it: standard output that is a
// terminal (stdout_is_terminal: a file's bytes are no text to show), an
// existing path that is a folder, a device, a FIFO or a socket, or links
// that loop (output_is_folder, output_not_regular, output_link_loop), one
// that is the same file as one of `inputs` (output_is_input, with that
// input as the related name: replacing it would lose it), and, unless the
// rules allow it, one that exists (output_exists; a symbolic link counts,
// even a dangling one). A device or FIFO written `into_stream` is none of
// these: nothing is replaced.
void output_check(const OutputSpec& output, const OutputRules& rules, std::initializer_list<const InputSpec*> inputs);

// Refuses standard output that is the same file as one of the files among
// `inputs`, before anything is read, with Error(invalid_argument,
// stdout_is_input) naming its path: the shell opened the file for writing
// before the job began, and with '>' emptied it, so what would be read is
// not the input and what is written lands on it. Nothing for an output
// that is not standard output.
void stdout_check(const OutputSpec& output, std::initializer_list<const InputSpec*> inputs);

// True when the file at `path` (links followed) is the file `input`
// names: replacing it would replace that input.
bool output_is_same_file(const std::string& path, const InputSpec& input);

// A block of the allocator's, released with std::free.
struct MemoryBlock {
  struct Free {
    void operator()(void* block) const { std::free(block); }
  };
  std::unique_ptr<void, Free> data;
  std::size_t size = 0;
};

// An output, pending until `commit`; dropped (so discarded) when the job
// fails.
class JobOutput {
 public:
  JobOutput() = default;

  explicit operator bool() const { return sink_ != nullptr; }
  OutputKind kind() const { return kind_; }
  // What failures and messages call it: the path as chosen, "standard
  // output", or the name given with a memory output.
  const std::string& name() const { return sink_->name(); }
  ByteSink& sink() { return *sink_; }
  // The file, when the output is one (to read back what was written).
  OutputFile* file() const { return file_; }

  // The result's place for a memory output: exactly `size` bytes, measured
  // before the job writes them; more throws Error(internal,
  // memory_output_outgrew). Without it the block grows as it is written.
  void reserve(std::size_t size);
  // Makes what was written the result (a file: synced and renamed into
  // place); a failure throws Error(cant_write) and the chosen path keeps
  // what it held.
  void commit();
  // A memory output's block, once committed.
  MemoryBlock release();

 private:
  friend JobOutput output_open(const OutputSpec& wanted);
  OutputKind kind_ = OutputKind::file;
  std::unique_ptr<ByteSink> sink_;
  OutputFile* file_ = nullptr;
};

// Creates the output `wanted` names. A file that can't be created is refused
// with Error naming its path: invalid_argument for a folder, a device, a
// FIFO or a socket, or links that loop (as output_check), otherwise
// cant_write (cant_create_output, with the system's error number; EINVAL
// for a path holding a NUL byte). A device or FIFO written `into_stream` is
// opened without waiting: one that is a terminal is refused
// (invalid_argument, output_is_terminal), a FIFO nobody reads too
// (output_no_reader), and one that can't be opened is cant_write
// (write_failed, with the system's error number).
JobOutput output_open(const OutputSpec& wanted);

}  // namespace quorvanta
