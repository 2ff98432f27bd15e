// Reading and writing the pieces of a patch file (layout in format.h).
//
// Numbers go one byte at a time, lowest first, never as an image of memory.
// Writers end the run through `fatal` when a write fails (see common/file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file.h"

namespace quorvanta {

void write_u16le(File& file, std::uint16_t value);
void write_u32le(File& file, std::uint32_t value);

// True when every byte was read; false at the first byte that can't be
// (end of file or error): nothing is stored, the bytes read stay consumed.
bool read_u16le(File& file, std::uint16_t& value);
bool read_u32le(File& file, std::uint32_t& value);

// Appends `length` bytes of `source`, from `offset` on, to `dest`, through a
// fixed buffer. Never invents bytes: when `source` can't supply all of them
// (it is shorter, it shrank, a seek or read failed) the run ends through
// `fatal` with a message naming `source`. Returns `length`.
std::uint32_t copy_range(File& dest, File& source, std::uint64_t offset, std::uint32_t length);

// One literal record with the `length` bytes of `new_file` at `from`.
void write_literal_record(File& patch, File& new_file, std::uint32_t from, std::uint32_t length);
// The same with flags 0x00 and a 4-byte length whatever the length: the
// record that follows the last copy record.
void write_final_literal_record(File& patch, File& new_file, std::uint32_t from, std::uint32_t length);
void write_copy_record(File& patch, std::uint32_t offset, std::uint32_t length);

// Cuts both names with `strip_directory` and records each "|" in them as "_"
// (in place: the names become what the trailer records), then writes the trailer
// text and its length field. `extra_fields`, when given, follows the old
// size's "|" (each optional field ends in its own "|"). A trailer that would
// not fit the readers' limit ends the run through `fatal`.
void write_trailer(File& patch, std::string& old_name, std::string& new_name, std::int32_t old_size,
                   std::string_view extra_fields = {});

// Keeps only what follows the last "\\" or "/" of `path`, a separator at
// its very start included, so a recorded name is always bare.
void strip_directory(std::string& path);

}  // namespace quorvanta
