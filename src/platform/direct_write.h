// Writing an output's bytes straight to its file, past the C stream's
// buffer, and starting their way to the disk early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quorvanta::platform {

// Writes all `size` bytes at the file's current end through the system's
// own call, in as few calls as it takes; false when one fails, with errno
// set to the system's reason (ENOSPC for a full disk). The stream must
// never be written through its C buffer as well.
bool write_direct(std::FILE* stream, const void* data, std::size_t size);

// Asks the system to start writing the `length` bytes at `offset` to the
// disk now, without waiting for them, so that the sync at the commit has
// little left to do. Only a hint: nothing where the system has no such call.
void start_writeback(std::FILE* stream, std::uint64_t offset, std::uint64_t length);

}  // namespace quorvanta::platform
