// The rules every patch our writers make follows, checked from the bytes
// alone, so that a patch of either matcher is known to be one that any
// reader of the format applies, however strict:
//   - every flags byte is one of the twelve the writer makes, and every
//     number has the narrowest width that holds it;
//   - the records are groups of an optional literal record (at least one
//     byte) and a copy record, then the final literal record: flags 0x00,
//     a 4-byte length and at least one byte; a patch without copy records
//     (of unrelated files, when that is allowed) is that one final literal
//     record, or nothing for an empty new file;
//   - every copy lies inside the old file and has at least one byte;
//   - the records rebuild exactly `new_size` bytes;
//   - the trailer is "Quorvanta|old|new|size|" and `fields`, its length in
//     five characters ("%-5d"), no zero byte in it, at most 4095 bytes in
//     all.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvanta::testing {

struct WriterFacts {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::string old_name;  // as recorded: bare
  std::string new_name;
  std::string fields;  // the optional trailer fields, "name=value|" each
};

// Success, or the first rule `patch` breaks, with where it breaks it.
::testing::AssertionResult follows_writer_rules(const Bytes& patch, const WriterFacts& facts);

}  // namespace quorvanta::testing
