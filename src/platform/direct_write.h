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

// Writes all `size` bytes at `offset` of the file, whatever its current
// position, in as few calls as it takes; false when one fails, with errno
// set as write_direct sets it. Several threads may write disjoint ranges of
// one file at once.
bool write_direct_at(std::FILE* stream, std::uint64_t offset, const void* data, std::size_t size);

// Makes the file exactly `size` bytes long, so that writes at any offset
// below it land in place; false when it can't, with errno set.
bool set_file_size(std::FILE* stream, std::uint64_t size);

// Asks the system to start writing the `length` bytes at `offset` to the
// disk now, without waiting for them, so that the sync at the commit has
// little left to do. Only a hint: nothing where the system has no such call.
void start_writeback(std::FILE* stream, std::uint64_t offset, std::uint64_t length);

}  // namespace quorvanta::platform
