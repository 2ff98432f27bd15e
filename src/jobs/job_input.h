// The inputs of a job: what a front end names (a file, standard input, bytes
// it holds) opened as a source the engines read, with what the job needs to
// tell afterwards whether it changed underneath it.
//
// Only regular files are read: a folder, a device, a FIFO or a socket, and
// a symbolic link that loops, are refused by name before a byte is read,
// and without blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/byte_stream.h"
#include "common/file_source.h"

namespace quorvanta {

enum class InputKind { file, standard_input, memory };

// What to open.
struct InputSpec {
  InputKind kind = InputKind::file;
  std::string path;            // file: as given
  const void* data = nullptr;  // memory: not copied; must outlive the job
  std::size_t size = 0;
  std::string name;  // memory: what failures call it

  static InputSpec file(std::string path);
  static InputSpec standard_input();
  static InputSpec memory(const void* data, std::size_t size, std::string name);
};

// An open input.
struct JobInput {
  InputKind kind = InputKind::file;
  std::string path;  // file: as given; empty for the others
  std::unique_ptr<ByteSource> source;
  // file: its modification time when it was opened, when it could be read.
  std::optional<std::filesystem::file_time_type> modified;

  explicit operator bool() const { return source != nullptr; }
  // What failures and messages call it: the path, "standard input", or the
  // name given with the bytes.
  const std::string& name() const { return source->name(); }
  // The name a patch's trailer records for it: a file's path (cut to its
  // bare name by the writer), nothing for the others.
  std::string recorded_name() const { return kind == InputKind::file ? path : std::string(); }
  // Closed (a file that is still open can't be replaced everywhere).
  void close() { source.reset(); }
};

// Opens what `wanted` names. A file is refused with Error(cant_open) naming
// its path: input_is_folder, input_not_regular, input_link_loop, or
// open_failed with the system's error number (a path holding a NUL byte
// names no file: EINVAL). Standard input is refused at a terminal
// (Error(invalid_argument, stdin_is_terminal)); otherwise it is read whole,
// as stdin_read_whole reads it. Bytes in memory are read where they are.
JobInput input_open(const InputSpec& wanted, FileAccess access = FileAccess::whole);

// True when `input` is no longer what it was when it was opened: its file
// has another size or modification time (or can't be looked at), or, when
// `crc` is given, its bytes no longer have that CRC-32 or no longer read
// whole.
bool input_changed(JobInput& input, const std::optional<std::uint32_t>& crc);

}  // namespace quorvanta
