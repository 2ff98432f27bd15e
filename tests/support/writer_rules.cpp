/*
 * Judges a patch from its end first: the last five bytes and the text expected from the facts fix
 * where the trailer starts, and so where the records stop. One pass then decodes the records,
 * checks each on its own, adds up the bytes they rebuild and keeps a short list of them. A second
 * pass over that list checks what depends on order, namely the groups and the final literal
 * record. The first breach found ends the check.
 */
#include "support/writer_rules.h"

#include <array>
#include <cstdio>
#include <vector>

namespace quorvanta::testing {
namespace {

// There is no 3-byte width: 255 takes 1 byte, 256 takes 2 and 65536 takes 4.
unsigned narrowest(std::uint32_t value) { return value < 0x100 ? 1 : value < 0x10000 ? 2 : 4; }

// Lowest byte first, so the bytes 34 12 give 0x1234. The caller must have checked that `width`
// bytes from `at` lie inside the patch.
std::uint32_t number_at(const Bytes& patch, std::size_t at, unsigned width) {
  std::uint32_t value = 0;
  for (unsigned k = 0; k < width; ++k) value |= std::uint32_t{patch[at + k]} << (8 * k);
  return value;
}

::testing::AssertionResult breach(std::size_t at, const std::string& what) {
  return ::testing::AssertionFailure() << "at byte " << at << ": " << what;
}

}  // namespace

::testing::AssertionResult follows_writer_rules(const Bytes& patch, const WriterFacts& facts) {
  if (patch.size() < 5) return breach(0, "no room for the trailer's length field");
  std::string length_field(patch.end() - 5, patch.end());
  const std::string expected_text =
      "Quorvanta|" + facts.old_name + "|" + facts.new_name + "|" + std::to_string(facts.old_size) + "|" + facts.fields;
  std::array<char, 8> expected_field{};
  // Pads with spaces on the right: a text of 42 bytes gives "42" and three spaces.
  std::snprintf(expected_field.data(), expected_field.size(), "%-5zu", expected_text.size());
  if (length_field != expected_field.data()) return breach(patch.size() - 5, "length field \"" + length_field + "\"");
  if (expected_text.size() + 5 > 4095) return breach(0, "the trailer is longer than 4095 bytes");
  // Must come before the subtraction below, which is unsigned and would wrap to a huge
  // records_end.
  if (patch.size() < expected_text.size() + 5) return breach(0, "the trailer is longer than the patch");
  const std::size_t records_end = patch.size() - 5 - expected_text.size();
  const std::string text(patch.begin() + static_cast<std::ptrdiff_t>(records_end), patch.end() - 5);
  if (text != expected_text) return breach(records_end, "trailer \"" + text + "\", not \"" + expected_text + "\"");
  if (text.find('\0') != std::string::npos) return breach(records_end, "a zero byte in the trailer");

  struct Seen {
    std::size_t at;
    bool copy;
    std::uint8_t flags;
    std::uint32_t length;
  };
  std::vector<Seen> records;
  std::uint64_t rebuilt = 0;
  std::size_t at = 0;
  while (at < records_end) {
    const std::size_t start = at;
    const std::uint8_t flags = patch[at++];
    const bool copy = (flags & 0x01) != 0;
    // A pair with neither bit set means 4 bytes. Flags 0x0D are a copy with a 2-byte first number
    // and a 1-byte second; 0x01 is a copy with 4 bytes for both.
    const unsigned first = (flags & 0x02) != 0 ? 1 : (flags & 0x04) != 0 ? 2 : 4;
    const unsigned second = !copy ? 0 : (flags & 0x08) != 0 ? 1 : (flags & 0x10) != 0 ? 2 : 4;
    const std::uint8_t width_bits = copy ? 0x1E : 0x06;
    // Both bits of a pair, or any bit the kind does not use, is a flags
    // byte the writer never makes.
    if ((flags & ~(width_bits | 0x01)) != 0 || (flags & 0x06) == 0x06 || (flags & 0x18) == 0x18) {
      return breach(start, "flags byte " + std::to_string(flags) + " is not one the writer makes");
    }
    if (at + first + second > records_end) return breach(start, "a record cut off by the trailer");
    const std::uint32_t value = number_at(patch, at, first);
    at += first;
    if (copy) {
      const std::uint32_t length = number_at(patch, at, second);
      at += second;
      if (first != narrowest(value) || second != narrowest(length)) {
        return breach(start, "a copy record whose numbers are not in their narrowest widths");
      }
      if (length == 0) return breach(start, "a copy of no bytes");
      // Added in 64 bits, since an offset near 4 GiB plus a length could wrap in 32 and seem to
      // fit.
      if (std::uint64_t{value} + length > facts.old_size) return breach(start, "a copy beyond the old file");
      rebuilt += length;
      records.push_back({start, true, flags, length});
    } else {
      // The width isn't judged here: the final literal record spends 4 bytes even on a length of
      // 3, and which one is final is known only after the last record.
      if (value == 0) return breach(start, "a literal record of no bytes");
      if (at + value > records_end) return breach(start, "literal data cut off by the trailer");
      at += value;
      rebuilt += value;
      records.push_back({start, false, flags, value});
    }
  }

  // The groups, then the final literal record.
  std::size_t last_copy = records.size();
  // Without a copy record last_copy stays at records.size(), and every literal then counts as
  // final, so a second one is a breach.
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].copy) last_copy = k;
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Seen& record = records[k];
    const bool final_literal = (last_copy == records.size() || k > last_copy) && !record.copy;
    if (final_literal) {
      if (k + 1 != records.size()) return breach(record.at, "a literal record after the final one");
      if (record.flags != 0x00) return breach(record.at, "a final literal record without flags 0x00");
    } else if (!record.copy) {
      // Reading records[k + 1] is in range because a literal that isn't final has a copy record
      // somewhere after it.
      if (records[k + 1].copy == false) return breach(record.at, "two literal records in a row");
      if (narrowest(record.length) != ((record.flags & 0x02) != 0 ? 1u : (record.flags & 0x04) != 0 ? 2u : 4u)) {
        return breach(record.at, "a literal record whose length is not in its narrowest width");
      }
    }
  }
  if (facts.new_size > 0 && (records.empty() || records.back().copy)) {
    return breach(records_end, "no final literal record");
  }
  if (rebuilt != facts.new_size) {
    return breach(records_end,
                  "the records rebuild " + std::to_string(rebuilt) + " bytes, not " + std::to_string(facts.new_size));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvanta::testing
