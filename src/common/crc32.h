// The standard CRC-32 checksum: IEEE 802.3, reflected polynomial 0xEDB88320,
// register started at all ones and complemented at the end. It is the value
// zlib's crc32(), gzip and PNG compute; of the nine ASCII digits "123456789"
// it is 0xCBF43926.
//
// Used for the optional checksum fields of a patch's trailer, which record
// the old and the new file's CRC-32 so that a wrong old file or a wrong
// result is caught before anything is committed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvanta {

class ByteSource;

// Continues a checksum over `size` more bytes, as zlib's crc32() does: start
// with 0, pass each result back in; the result over a whole run of bytes does
// not depend on how the run was split into calls.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// Whether crc32_update folds long runs with carry-less multiplication on
// this processor rather than looking up tables; both give the same
// checksum, the folding several times faster.
bool crc32_folds();

// crc32_update through the tables alone, whatever the processor: the
// yardstick the folding is tested against.
std::uint32_t crc32_update_by_tables(std::uint32_t crc, const void* data, std::size_t size);

// The checksum of two runs of bytes one after the other, from the checksum
// `first` of the first run and `second` of the second run of
// `second_length` bytes: what crc32_update over both would give. Lets runs
// be summed apart, on several threads, and joined in order.
std::uint32_t crc32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

// The CRC-32 of all of `source`'s bytes. A source that reads short throws
// Error(cant_read) naming it.
std::uint32_t crc32_source(ByteSource& source);

}  // namespace quorvanta
