/*
 * Runs the real build for the tests and works out separately, with plain loops, the patch it must
 * produce. The reference has its own hash, table size and slots, so a mistake in the engine's
 * versions is not repeated here. Both patches have one layout: records, then the trailer text,
 * then its length in five characters. What reference_build writes through put_number and width_of,
 * parse_patch reads back through read_number, and replay_patch turns the records into the new file
 * again.
 */
#include "builder_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "builder/patch_emitter.h"
#include "common/error.h"
#include "common/file_source.h"
#include "driver/console_build_events.h"
#include "driver/failure_text.h"

namespace quorvanta::testing {
namespace {

bool refuse_allocation(std::size_t) { return false; }

// Lowest byte first, moving `at` past the number: 34 12 with width 2 gives 0x1234. Reading beyond
// the end throws, through Bytes::at.
std::uint32_t read_number(const Bytes& bytes, std::size_t& at, unsigned width) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{bytes.at(at++)} << (8 * i);
  return value;
}

// --- The reference build: the rules written out plainly, no caches. ---

// The register's update for one byte, taken bit by bit once per byte value.
const std::array<std::uint32_t, 256>& reference_byte_steps() {
  static const std::array<std::uint32_t, 256> steps = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t value = 0; value < 256; ++value) {
      std::uint8_t block[16] = {};
      block[15] = static_cast<std::uint8_t>(value);
      table[value] = reference_block_hash(block);  // the register was 0 until the last byte
    }
    return table;
  }();
  return steps;
}

// The same result as reference_block_hash with one lookup per byte instead of eight bit steps, as
// the reference build hashes every sampled position.
std::uint32_t reference_hash(const std::uint8_t* block) {
  const auto& steps = reference_byte_steps();
  std::uint32_t r = 0;
  for (int i = 0; i < 16; ++i) r = steps[(r ^ block[i]) & 0xFF] ^ (r >> 8);
  return r;
}

bool qualifies(std::uint32_t c) {
  return c % 2 != 0 && c % 3 != 0 && c % 5 != 0 && c % 7 != 0 && c % 11 != 0 && c % 13 != 0;
}

std::uint32_t reference_table_size(std::uint32_t n) {
  // Needed because 0 never qualifies and the search downwards would wrap.
  if (n == 0) return 1;
  std::uint32_t below = n;
  while (!qualifies(below)) --below;
  // Widened so that n * 9 can't overflow 32 bits.
  if (below >= std::uint64_t{n} * 9 / 10) return below;
  std::uint32_t above = n + 1;
  while (!qualifies(above)) ++above;
  return above;
}

// Block of `bytes` at `at`, zero past `limit`.
std::array<std::uint8_t, 16> block_of(const Bytes& bytes, std::size_t at, std::size_t limit) {
  std::array<std::uint8_t, 16> block{};
  for (std::size_t i = 0; i < 16; ++i) block[i] = at + i < limit ? bytes[at + i] : 0;
  return block;
}

void put_number(Bytes& out, std::uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// 255 takes 1 byte, 256 takes 2 and 65536 takes 4; there is no 3-byte form.
unsigned width_of(std::uint32_t value) { return value < 0x100 ? 1 : value < 0x10000 ? 2 : 4; }

}  // namespace

ChunkedOldCache::ChunkedOldCache() : refusal_(refuse_allocation) {}

CreateResult run_create(const Bytes& old_bytes, const Bytes& new_bytes, OldCache geometry, std::uint32_t threads,
                        Inputs inputs) {
  std::optional<ChunkedOldCache> chunked;
  // Has to be in force before the build starts, and stays so until this function returns.
  if (geometry == OldCache::chunked) chunked.emplace();
  TempDir dir;
  write_file(dir.file("old.bin"), old_bytes);
  write_file(dir.file("new.bin"), new_bytes);
  CreateResult result;
  FakeConsole fake;
  {
    std::unique_ptr<FileSource> old_file = FileSource::open(dir.file("old.bin"));
    std::unique_ptr<FileSource> new_file = FileSource::open(dir.file("new.bin"));
    MemorySink patch;
    ConsoleBuildEvents events;
    try {
      BuildOptions options;
      options.search.threads = threads;
      if (inputs == Inputs::in_memory) {
        MemorySource old_held(old_bytes.data(), old_bytes.size(), dir.file("old.bin"));
        MemorySource new_held(new_bytes.data(), new_bytes.size(), dir.file("new.bin"));
        patch_build(old_held, new_held, dir.file("old.bin"), dir.file("new.bin"), patch, events, options);
      } else {
        patch_build(*old_file, *new_file, dir.file("old.bin"), dir.file("new.bin"), patch, events, options);
      }
      // Reached only when the build returns normally, so a build that threw leaves the patch
      // unset. Exceptions other than Error go on to the test.
      result.patch = to_bytes(patch.bytes());
    } catch (const Error& error) {
      report_text(failure_text(error));
    }
  }
  result.transcript = fake.transcript();
  result.events = fake.events();
  return result;
}

ParsedPatch parse_patch(const Bytes& patch) {
  ParsedPatch parsed;
  if (patch.size() < 5) {
    ADD_FAILURE() << "patch of " << patch.size() << " bytes has no trailer";
    return parsed;
  }
  const std::string field(patch.end() - 5, patch.end());
  // The field is padded with spaces on the right, where stoul stops: "33   " reads as 33.
  const std::size_t text_length = std::stoul(field);
  if (text_length + 5 > patch.size()) {
    ADD_FAILURE() << "trailer length " << text_length << " is beyond the patch";
    return parsed;
  }
  const std::size_t records_end = patch.size() - 5 - text_length;
  parsed.trailer_text.assign(patch.begin() + static_cast<std::ptrdiff_t>(records_end), patch.end() - 5);
  EXPECT_EQ(parsed.trailer_text.rfind("Quorvanta|", 0), 0u) << parsed.trailer_text;

  std::size_t at = 0;
  while (at < records_end) {
    Record record{patch[at++], false, 0, 0};
    record.copy = (record.flags & 0x01) != 0;
    // With neither width bit set the number takes 4 bytes. The first number is a copy's offset but
    // a literal's length. Flags 0x13 mean a copy with a 1-byte offset and a 2-byte length.
    const unsigned first = (record.flags & 0x02) != 0 ? 1 : (record.flags & 0x04) != 0 ? 2 : 4;
    if (at + first > records_end) break;
    if (record.copy) {
      const unsigned second = (record.flags & 0x08) != 0 ? 1 : (record.flags & 0x10) != 0 ? 2 : 4;
      record.offset = read_number(patch, at, first);
      if (at + second > records_end) break;
      record.length = read_number(patch, at, second);
    } else {
      record.length = read_number(patch, at, first);
      // Points at the literal's data within the patch, so replay_patch can treat both kinds of
      // record alike and only switch the source.
      record.offset = static_cast<std::uint32_t>(at);
      if (at + record.length > records_end) break;
      at += record.length;
    }
    parsed.records.push_back(record);
  }
  EXPECT_EQ(at, records_end) << "the last record runs into the trailer";
  return parsed;
}

Bytes replay_patch(const Bytes& patch, const Bytes& old_bytes) {
  Bytes rebuilt;
  for (const Record& record : parse_patch(patch).records) {
    const Bytes& source = record.copy ? old_bytes : patch;
    // Summed in 64 bits, as offset plus length could wrap in 32 and pass the check.
    if (std::uint64_t{record.offset} + record.length > source.size()) {
      ADD_FAILURE() << "copy " << record.offset << "+" << record.length << " is beyond the old file";
      break;
    }
    rebuilt.insert(rebuilt.end(), source.begin() + record.offset, source.begin() + record.offset + record.length);
  }
  return rebuilt;
}

std::uint32_t reference_block_hash(const std::uint8_t* block) {
  // Starting from 0, with no inversion at the end, makes a block of zeros hash to 0 and leading
  // zero bytes count for nothing.
  std::uint32_t r = 0;
  for (int i = 0; i < 16; ++i) {
    r ^= block[i];
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  }
  return r;
}

ReferenceBuild reference_build(const Bytes& old_bytes, const Bytes& new_bytes, const std::string& old_name,
                               const std::string& new_name) {
  ReferenceBuild result;
  const auto old_size = static_cast<std::uint32_t>(old_bytes.size());
  const auto new_size = static_cast<std::uint32_t>(new_bytes.size());
  // One slot per 12 old bytes, counted up to 20971520 bytes: 100 bytes ask for 8 and get 17, and
  // from the limit on the request stays at 1747626.
  const std::uint32_t table_size =
      reference_table_size(static_cast<std::uint32_t>(std::min<std::uint64_t>(old_size, 20971520) / 12));
  // 1 up to 1233618 bytes, 2 from 1233619, where the product first reaches 20971520.
  const auto stride = static_cast<std::uint32_t>(1 + std::uint64_t{old_size} * 17 / 20971520);

  // Every sampled (position + 1, hash), in the order filed, with its slot.
  struct Filed {
    std::uint32_t slot, position, hash;
  };
  std::vector<Filed> filed;
  for (std::uint32_t piece = 0; piece < old_size; piece += 4096) {
    const std::uint32_t piece_end = std::min(piece + 4096, old_size);
    // Sampling starts afresh in each piece. With stride 18 the first piece ends with a sample at
    // 4086, whose block is 10 bytes and 6 zeros, and the next sample is 4096, not 4104.
    for (std::uint32_t at = piece; at < piece_end; at += stride) {
      const auto block = block_of(old_bytes, at, piece_end);
      const std::uint32_t hash = reference_hash(block.data());
      filed.push_back({hash % table_size, at + 1, hash});
    }
  }
  // Each slot keeps the first 128 filed into it, in that order: entries of
  // slot s are entries[first[s]] up to entries[first[s] + kept[s]].
  std::vector<std::uint32_t> first(table_size + 1, 0), kept(table_size, 0);
  // Counts go one place up, so that the running sum turns them into starts: slots with 2, 0 and 3
  // entries give 0, 2, 2, 5.
  for (const Filed& f : filed) ++first[f.slot + 1];
  for (std::uint32_t s = 0; s < table_size; ++s) first[s + 1] += first[s];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(filed.size());
  for (const Filed& f : filed) {
    if (kept[f.slot] < 128) entries[first[f.slot] + kept[f.slot]++] = {f.position, f.hash};
  }

  Bytes out;
  // New bytes before `emitted` are already in the patch; those from there to p wait to become a
  // literal.
  std::uint32_t emitted = 0;
  std::uint32_t copies = 0;
  std::uint32_t p = 0;
  while (p < new_size) {
    // Dividing before multiplying matters: 29 of 100 comes out just below 29 and is cut to 28,
    // where whole-number arithmetic would give 29.
    const auto percent = static_cast<std::int32_t>(static_cast<double>(p) / new_size * 100);
    if (percent != (result.progress.empty() ? 0 : result.progress.back())) result.progress.push_back(percent);
    const auto block = block_of(new_bytes, p, new_size);
    const std::uint32_t hash = reference_hash(block.data());
    const std::uint32_t s = hash % table_size;
    std::pair<std::uint32_t, std::uint32_t>* slot = entries.data() + first[s];
    std::uint32_t best_length = 0, best_offset = 0;
    std::size_t best_entry = 0;
    for (std::size_t k = 0; k < kept[s]; ++k) {
      if (slot[k].first == 0 || slot[k].second != hash) continue;
      const std::uint32_t c = slot[k].first - 1;
      // With a best match of 40 bytes at 100, candidates 101 to 139 are passed over and 140 is
      // examined.
      if (c > best_offset && c < best_offset + best_length) continue;
      // Equal hashes don't prove equal blocks. The old block is also read across the piece's end
      // here, though it was hashed with zeros there.
      if (block_of(old_bytes, c, old_size) != block) continue;
      std::uint32_t equal = 16;
      while (c + equal < old_size && p + equal < new_size && old_bytes[c + equal] == new_bytes[p + equal]) ++equal;
      // One less than the equal run, so 17 equal bytes are needed for a match of 16. A block
      // completed with zeros at either file's end can't grow past 16, gives 15 and is rejected
      // below, so padding is never copied.
      const std::uint32_t length = equal - 1;
      // Strictly longer, so of equal lengths the entry filed first wins.
      if (length > best_length) {
        best_length = length;
        best_offset = c;
        best_entry = k;
      }
    }
    if (best_length < 16) {
      // `emitted` stays behind, which leaves the skipped bytes to the next literal. p may end one
      // past new_size; the closing literal doesn't use it.
      p += 2;
      continue;
    }
    if (emitted < p) {
      const std::uint32_t length = p - emitted;
      out.push_back(length < 0x100 ? 0x02 : length < 0x10000 ? 0x04 : 0x00);
      put_number(out, length, width_of(length));
      out.insert(out.end(), new_bytes.begin() + emitted, new_bytes.begin() + p);
    }
    const unsigned offset_width = width_of(best_offset);
    const unsigned length_width = width_of(best_length);
    // A copy of 300 bytes from offset 50 becomes 13 32 2C 01.
    out.push_back(static_cast<std::uint8_t>(0x01 |
                                            (offset_width == 1   ? 0x02
                                             : offset_width == 2 ? 0x04
                                                                 : 0) |
                                            (length_width == 1   ? 0x08
                                             : length_width == 2 ? 0x10
                                                                 : 0)));
    put_number(out, best_offset, offset_width);
    put_number(out, best_length, length_width);
    ++copies;
    // A short match uses up its entry: position 0 hides it from all later lookups, while the
    // others keep their order.
    if (best_length < 32) slot[best_entry].first = 0;
    p += best_length;
    emitted = p;
  }
  // Nothing in common: the patch stays unset, but the percentages gathered so far are returned.
  if (copies == 0) return result;
  if (emitted < new_size) {
    // The closing literal has a 4-byte length however short it is, unlike those written before a
    // copy. There is one after any copy, since a match stops a byte short of the equal run.
    out.push_back(0x00);
    put_number(out, new_size - emitted, 4);
    out.insert(out.end(), new_bytes.begin() + emitted, new_bytes.end());
  }
  const std::string text = "Quorvanta|" + old_name + "|" + new_name + "|" + std::to_string(old_size) + "|";
  char field[16];
  // Left-aligned and padded to five characters: names old.bin and new.bin with size 200000 make 33
  // characters of text, hence "33   ". The terminating null is not copied.
  std::snprintf(field, sizeof field, "%-5d", static_cast<int>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), field, field + 5);
  result.patch = std::move(out);
  return result;
}

}  // namespace quorvanta::testing
