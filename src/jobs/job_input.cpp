#include "jobs/job_input.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/crc32.h"
#include "common/error.h"
#include "common/held_source.h"
#include "jobs/standard_streams.h"
#include "platform/file_system_path.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// Why the file at `path` did not open, as the facts of the refusal.
[[noreturn]] void refuse_file(const std::string& path, int reason) {
  switch (platform::path_kind(path)) {
    case platform::PathKind::folder: throw_error(ErrorCode::cant_open, ErrorDetail::input_is_folder, path);
    case platform::PathKind::special: throw_error(ErrorCode::cant_open, ErrorDetail::input_not_regular, path);
    case platform::PathKind::link_loop: throw_error(ErrorCode::cant_open, ErrorDetail::input_link_loop, path);
    default: throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, path, reason);
  }
}

}  // namespace

InputSpec InputSpec::file(std::string path) {
  InputSpec wanted;
  wanted.path = std::move(path);
  return wanted;
}

InputSpec InputSpec::standard_input() {
  InputSpec wanted;
  wanted.kind = InputKind::standard_input;
  return wanted;
}

InputSpec InputSpec::memory(const void* data, std::size_t size, std::string name) {
  InputSpec wanted;
  wanted.kind = InputKind::memory;
  wanted.data = data;
  wanted.size = size;
  wanted.name = std::move(name);
  return wanted;
}

JobInput input_open(const InputSpec& wanted, FileAccess access) {
  JobInput input;
  input.kind = wanted.kind;
  switch (wanted.kind) {
    case InputKind::standard_input:
      if (platform::stdin_is_terminal()) throw_error(ErrorCode::invalid_argument, ErrorDetail::stdin_is_terminal);
      input.source = std::make_unique<HeldSource>(stdin_read_whole());
      return input;
    case InputKind::memory:
      input.source = std::make_unique<MemorySource>(wanted.data, wanted.size, wanted.name);
      return input;
    case InputKind::file: break;
  }
  input.path = wanted.path;
  // A NUL byte can't be part of a name the system opens: the name would be
  // cut there, and a different file opened than the one named.
  if (wanted.path.find('\0') != std::string::npos) {
    throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, wanted.path, EINVAL);
  }
  errno = 0;
  std::unique_ptr<FileSource> file = FileSource::open(wanted.path, access);
  if (file == nullptr) refuse_file(wanted.path, errno);
  std::error_code ignored;
  const fs::file_time_type modified = fs::last_write_time(platform::file_system_path(wanted.path), ignored);
  if (!ignored) input.modified = modified;
  input.source = std::move(file);
  return input;
}

bool input_changed(JobInput& input, const std::optional<std::uint32_t>& crc) {
  if (input.kind == InputKind::file) {
    std::error_code error;
    const fs::file_time_type now = fs::last_write_time(platform::file_system_path(input.path), error);
    if (error || !input.modified || now != *input.modified) return true;
    const std::uintmax_t size = fs::file_size(platform::file_system_path(input.path), error);
    if (error || size != input.source->size()) return true;
  }
  // A rewrite of the same size within the resolution of the modification
  // time shows only in the bytes.
  if (!crc) return false;
  try {
    return crc32_source(*input.source) != *crc;
  } catch (const Error&) {
    return true;  // it shrank
  }
}

}  // namespace quorvanta
