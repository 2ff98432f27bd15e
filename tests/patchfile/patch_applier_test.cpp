/*
 * Checks how a patch, a run of copy and literal records followed by a text trailer, is replayed
 * against an old file. Some tests spell the record bytes by hand and others produce them with the
 * record writers, building the expected new bytes alongside for comparison. Tests that call
 * patch_apply or patch_place directly must first fill a Trailer with trailer_read, since the
 * replay takes it as an argument. The PatchPlacer tests give patch_place a thread count and an
 * in-memory sink that takes bytes at offsets, where the other tests append in order. The fault
 * test passes its target through the global failing_path.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/crc32.h"
#include "common/error.h"
#include "common/file_faults.h"
#include "common/file_source.h"
#include "common/limits.h"
#include "common/memory_rule.h"
#include "common/output_file.h"
#include "patch_fixture.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/record_io.h"
#include "patchfile/trailer_reader.h"
#include "support/cutting_sink.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::apply_files;
using testing::ApplyBench;
using testing::ApplyOutcome;
using testing::Bytes;
using testing::join;
using testing::number_of;
using testing::OldFileMemory;
using testing::patch_of;
using testing::pattern;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::trailer_of;
using testing::write_file;

// Built on first use and then shared, so the many tests that need this old file don't each make
// 70000 bytes. Its size leaves room for offsets above 65535, which need a 4-byte field.
const Bytes& old_70k() {
  static const Bytes bytes = pattern(70000);
  return bytes;
}

// The caller keeps offset + length within 70000, as the iterators are not checked.
Bytes old_range(std::size_t offset, std::size_t length) {
  return Bytes(old_70k().begin() + static_cast<std::ptrdiff_t>(offset),
               old_70k().begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(PatchApplier, ReplaysEveryKindOfRecord) {
  const Bytes text_256 = pattern(256, 7);
  // The cases pin down the flags byte. Bit 0 set means copy, clear means literal. Bits 1 and 2
  // give the width of a copy's offset or a literal's length, bits 3 and 4 the width of a copy's
  // length; 00 is four bytes, 01 one, 10 two and 11 one again. So 0x15 is a copy with two 2-byte
  // fields: 2C 01 is offset 300 and 01 04 is length 1025, low byte first. In 0x1A bits 3 and 4 are
  // set on a literal and change nothing.
  const struct {
    const char* what;
    Bytes records;
    Bytes expected;
  } cases[] = {
      {"copy 0B 00 10", {0x0B, 0x00, 0x10}, old_range(0, 16)},
      {"literal then copy", {0x02, 0x03, 0x61, 0x62, 0x63, 0x0B, 0x00, 0x10}, join(to_bytes("abc"), old_range(0, 16))},
      {"copy with both bits of each width pair", {0x1F, 0x05, 0x03}, old_range(5, 3)},
      {"literal flags 0x1A", {0x1A, 0x02, 0x78, 0x79}, to_bytes("xy")},
      {"bits 5 to 7 ignored", {0xE2, 0x01, 0x7A, 0xEB, 0x00, 0x02}, join(to_bytes("z"), old_range(0, 2))},
      {"2-byte offset and length", {0x15, 0x2C, 0x01, 0x01, 0x04}, old_range(300, 1025)},
      {"4-byte offset and length", join(join({0x01}, number_of(65536, 4)), number_of(1000, 4)), old_range(65536, 1000)},
      {"copy up to the old file's last byte", join(join({0x01}, number_of(69990, 4)), number_of(10, 4)),
       old_range(69990, 10)},
      {"copy of length 0, also at the old file's end",
       join(join({0x0B, 0x05, 0x00, 0x11}, number_of(70000, 4)), number_of(0, 2)),
       {}},
      {"2-byte literal length", join(join({0x04}, number_of(256, 2)), text_256), text_256},
      {"final literal", join({0x00, 0x05, 0x00, 0x00, 0x00}, to_bytes("hello")), to_bytes("hello")},
      {"literal of length 0", {0x02, 0x00}, {}},
      {"no records", {}, {}},
  };
  for (const auto& c : cases) {
    ApplyBench bench;
    ApplyOutcome outcome = bench.run(join(c.records, trailer_of("old.bin", "new.bin", 70000)), old_70k());
    ASSERT_TRUE(outcome.applied) << c.what << ": " << outcome.last_message;
    EXPECT_EQ(outcome.new_file, c.expected) << c.what;
  }
}

TEST(PatchApplier, OldSizeIsCheckedWhenRecorded) {
  // The record copies only bytes 0 to 15, which all three files have, so a refusal at 99 or 101
  // can come only from the size recorded in the trailer.
  for (std::size_t size : {99u, 100u, 101u}) {
    ApplyBench bench;
    ApplyOutcome outcome = bench.run(patch_of({0x0B, 0x00, 0x10}, "Quorvanta|a|b|100|"), pattern(size));
    EXPECT_EQ(outcome.applied, size == 100) << size;
    if (size != 100) {
      EXPECT_EQ(outcome.last_message, testing::kOldDiffersMessage) << size;
    }
  }
  // Without a recorded size any old file will do, an empty one too.
  ApplyBench bench;
  ApplyOutcome outcome = bench.run(patch_of({0x02, 0x01, 0x41}, "Quorvanta|a|b|"), {});
  ASSERT_TRUE(outcome.applied);
  EXPECT_EQ(outcome.new_file, to_bytes("A"));
}

TEST(PatchApplier, RefusesEveryKindOfDamage) {
  // cut means a record needs bytes that lie in the trailer; outside means a complete copy record
  // asks for bytes the old file doesn't have. Each kind has its own message, which is how the test
  // tells them apart.
  enum Kind { cut, outside };
  // The old file has 300 bytes, so a copy is good only if offset + length is at most 300. Offset
  // 300 with length 1, 299 with 2 and 255 with 46 all end at 301, one too far. The wrapping case
  // adds 0xFFFFFFF0 and 0x20: in 32 bits the sum is 16, which would pass, so the end has to be
  // worked out in a wider type.
  const struct {
    const char* what;
    Bytes records;
    Kind kind;
  } cases[] = {
      {"flags byte just before the trailer", {0x0B}, cut},
      {"copy with its length in the trailer", {0x0B, 0x00}, cut},
      {"4-byte offset cut", {0x01, 0x00, 0x00}, cut},
      {"literal data running into the trailer", {0x02, 0x05, 0x61, 0x62}, cut},
      {"literal of 4 GiB", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, cut},
      {"good records, then a cut one", {0x02, 0x03, 0x61, 0x62, 0x63, 0x0B, 0x00, 0x10, 0x0B}, cut},
      {"copy starting at the old file's end", join({0x0D}, join(number_of(300, 2), {0x01})), outside},
      {"copy one byte past the old file's end", join({0x0D}, join(number_of(299, 2), {0x02})), outside},
      {"copy of 4 GiB", join({0x03, 0x00}, number_of(0xFFFFFFFF, 4)), outside},
      {"copy whose end wraps in 32 bits", join(join({0x01}, number_of(0xFFFFFFF0, 4)), number_of(0x20, 4)), outside},
      {"good records, then a copy past the end", {0x0B, 0x00, 0x10, 0x0B, 0xFF, 0x2E}, outside},
  };
  for (const auto& c : cases) {
    ApplyBench bench;
    // The recorded size of 300 matches the old file, so the run gets past the size check and
    // reaches the damaged record.
    ApplyOutcome outcome = bench.run(join(c.records, trailer_of("a", "b", 300)), pattern(300));
    EXPECT_FALSE(outcome.applied) << c.what;
    EXPECT_EQ(outcome.last_message, c.kind == cut ? testing::record_cut_message(bench.patch_path())
                                                  : testing::copy_outside_message(bench.patch_path()))
        << c.what;
  }
}

// A small patch with every width of record, written by the writers, and the
// new-file bytes each record adds.
struct SmallPatch {
  Bytes records;
  std::vector<std::size_t> record_ends;  // offset after each record
  std::vector<Bytes> adds;               // what each record appends
  Bytes trailer;
};

// old_bytes must have at least 66300 bytes, the end of the furthest copy. The vectors record_ends
// and adds grow together, so index i in both means the same record.
SmallPatch small_patch(const Bytes& old_bytes) {
  const Bytes data = pattern(600, 3);
  MemorySource source(data.data(), data.size());
  MemorySink out;
  SmallPatch patch;
  // Must run straight after each write, because it takes the sink's current length as that
  // record's end.
  auto mark = [&](Bytes adds) {
    patch.record_ends.push_back(static_cast<std::size_t>(out.appended()));
    patch.adds.push_back(std::move(adds));
  };
  write_literal_record(out, source, 0, 3);
  mark(Bytes(data.begin(), data.begin() + 3));
  write_copy_record(out, 17, 40);
  mark(Bytes(old_bytes.begin() + 17, old_bytes.begin() + 57));
  // Offset 66000 doesn't fit in two bytes and length 300 doesn't fit in one, so this record needs
  // wider fields than the copy before it. The later literal of 256 bytes is the shortest whose
  // length needs two bytes.
  write_copy_record(out, 66000, 300);
  mark(Bytes(old_bytes.begin() + 66000, old_bytes.begin() + 66300));
  write_literal_record(out, source, 10, 256);
  mark(Bytes(data.begin() + 10, data.begin() + 266));
  write_copy_record(out, 300, 3000);
  mark(Bytes(old_bytes.begin() + 300, old_bytes.begin() + 3300));
  write_final_literal_record(out, source, 500, 9);
  mark(Bytes(data.begin() + 500, data.begin() + 509));
  patch.records = to_bytes(out.bytes());
  patch.trailer = trailer_of("old.bin", "new.bin", static_cast<std::int32_t>(old_bytes.size()));
  return patch;
}

TEST(PatchApplier, EveryTruncationOfAPatchIsRefused) {
  SmallPatch small = small_patch(old_70k());
  const Bytes whole = join(small.records, small.trailer);
  ApplyBench bench;
  ASSERT_TRUE(bench.run(whole, old_70k()).applied);
  // The loop stops one byte short of the whole patch, which was just shown to apply. Every shorter
  // length has lost at least the last byte of the trailer, even where all the records are still
  // intact.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    ApplyOutcome outcome =
        bench.run(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)), old_70k());
    EXPECT_FALSE(outcome.applied) << length;
  }
}

TEST(PatchApplier, RecordsCutAtEveryByteWithTheirTrailerPutBack) {
  SmallPatch small = small_patch(old_70k());
  ApplyBench bench;
  for (std::size_t cut = 0; cut <= small.records.size(); ++cut) {
    Bytes records(small.records.begin(), small.records.begin() + static_cast<std::ptrdiff_t>(cut));
    ApplyOutcome outcome = bench.run(join(records, small.trailer), old_70k());
    Bytes expected;
    // A cut that falls exactly on a record's end leaves a shorter but well-formed patch, which
    // must apply and give the bytes of the records before it. A cut at 0 is such a place too, with
    // no records and an empty new file. At any other cut the last record runs into the trailer and
    // must be refused.
    bool between_records = cut == 0;
    // The ends are in rising order, so the loop can stop at the first record that ends beyond the
    // cut.
    for (std::size_t i = 0; i < small.record_ends.size() && small.record_ends[i] <= cut; ++i) {
      expected = join(expected, small.adds[i]);
      between_records = between_records || small.record_ends[i] == cut;
    }
    EXPECT_EQ(outcome.applied, between_records) << cut;
    if (between_records) {
      EXPECT_EQ(outcome.new_file, expected) << cut;
    } else {
      EXPECT_EQ(outcome.last_message, testing::record_cut_message(bench.patch_path())) << cut;
    }
  }
}

// Random records of every width through the writers; the applier must give
// back exactly the bytes the records describe.
TEST(PatchApplier, RandomRecordsRebuildWhatTheyDescribe) {
  // The seed differs on every run. The trace prints it when a check fails, so that the same
  // records can be made again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const Bytes data = pattern(70000, 11);
  // 255 and 256, and 65535 and 65536, sit on either side of the points where a length needs a
  // wider field.
  const std::uint32_t lengths[] = {0, 1, 16, 255, 256, 1023, 1024, 1025, 65535, 65536, 69999};
  MemorySource source(data.data(), data.size());
  for (int round = 0; round < 25; ++round) {
    MemorySink out;
    Bytes expected;
    int records = 1 + static_cast<int>(random() % 8);
    for (int r = 0; r < records; ++r) {
      std::uint32_t length = lengths[random() % std::size(lengths)];
      // The + 1 lets a range end exactly at byte 70000. Length 69999 can start at 0 or 1, and
      // length 0 can start at 70000 itself, where the empty range is still valid for the iterators
      // below.
      std::uint32_t from = static_cast<std::uint32_t>(random() % (70000 - length + 1));
      const Bytes& origin = random() % 2 == 0 ? data : old_70k();
      // Comparing addresses tells which buffer was drawn, and so whether a literal or a copy has
      // to be written for it.
      if (&origin == &data) {
        if (random() % 4 == 0) write_final_literal_record(out, source, from, length);
        else write_literal_record(out, source, from, length);
      } else {
        write_copy_record(out, from, length);
      }
      expected.insert(expected.end(), origin.begin() + from, origin.begin() + from + length);
    }
    ApplyBench bench;
    ApplyOutcome outcome = bench.run(join(to_bytes(out.bytes()), trailer_of("o", "n", 70000)), old_70k());
    ASSERT_TRUE(outcome.applied) << outcome.last_message;
    ASSERT_EQ(outcome.new_file, expected) << "round " << round;
  }
}

TEST(PatchApplier, RebuildsTheOldFileInPlace) {
  const Bytes old_bytes = pattern(10);
  for (OldFileMemory memory :
       {OldFileMemory::mapped, OldFileMemory::held, OldFileMemory::streamed, OldFileMemory::placed}) {
    TempDir dir;
    // The new file is one literal byte, then old bytes 0 to 4. Each copied byte thus lands one
    // place after where it came from, so writing straight over the old file would destroy bytes
    // before they were read.
    write_file(dir.file("patch.qv"), patch_of({0x02, 0x01, 0x21, 0x0B, 0x00, 0x05}, "Quorvanta|old.bin|old.bin|10|"));
    write_file(dir.file("old.bin"), old_bytes);
    ASSERT_TRUE(apply_files(dir.file("patch.qv"), dir.file("old.bin"), dir.file("old.bin"), memory).applied);
    EXPECT_EQ(read_file(dir.file("old.bin")), join(to_bytes("!"), Bytes(old_bytes.begin(), old_bytes.begin() + 5)));
    // The folder must hold just the two original names, so a helper file left over from the
    // rebuild would fail here.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin", "patch.qv"}));
  }
}

// The engine appends and nothing more: the output is the caller's to commit.
TEST(PatchApplier, LeavesTheCommitToTheCaller) {
  const Bytes old_bytes = pattern(10);
  // The trailer records an old size of 0 while the old file has 10 bytes, and patch_apply is still
  // expected to replay it. The record copies 3 bytes from offset 2.
  const Bytes patch = patch_of({0x0B, 0x02, 0x03}, "Quorvanta|a|b|0|");
  MemorySource old_file(old_bytes.data(), old_bytes.size());
  MemorySource patch_source(patch.data(), patch.size(), "p");
  Trailer trailer;
  ASSERT_EQ(trailer_read(patch_source, trailer), TrailerVerdict::accepted);
  MemorySink out;
  EXPECT_EQ(patch_apply(old_file, patch_source, trailer, out).new_size, 3u);
  EXPECT_FALSE(out.committed());
  EXPECT_EQ(to_bytes(out.bytes()), Bytes(old_bytes.begin() + 2, old_bytes.begin() + 5));
}

// The fault callback is a plain function with no captures, so the test passes it the path to fail
// through this global. It has to be set before the faults are switched on.
std::string failing_path;
bool fail_reads_of(FileOp op, const std::string& path) { return op == FileOp::read && path == failing_path; }

TEST(PatchApplier, AFileThatCantBeReadIsRefusedNamingIt) {
  for (OldFileMemory memory : {OldFileMemory::held, OldFileMemory::streamed}) {
    for (const char* failing : {"patch.qv", "old.bin"}) {
      TempDir dir;
      write_file(dir.file("patch.qv"), patch_of({0x0B, 0x02, 0x03}, "Quorvanta|a|b|0|"));
      write_file(dir.file("old.bin"), pattern(10));
      // The trailer is read first, untouched.
      std::unique_ptr<FileSource> patch = FileSource::open(dir.file("patch.qv"), FileAccess::on_demand);
      std::unique_ptr<FileSource> old_file = FileSource::open(dir.file("old.bin"), FileAccess::on_demand);
      Trailer trailer;
      ASSERT_EQ(trailer_read(*patch, trailer), TrailerVerdict::accepted);
      failing_path = dir.file(failing);
      std::optional<ScopedTrialAllocation> streamed;
      // Refusing every trial allocation keeps the old file from being held in memory, so its reads
      // happen during the replay. The optional keeps the refusal in force until the end of this
      // round, and leaves it out for the held case.
      if (memory == OldFileMemory::streamed) streamed.emplace([](std::size_t) { return false; });
      // Switched on only after both files are open and the trailer is read. Any sooner, a failing
      // patch.qv would be stopped in trailer_read and patch_apply would never be reached.
      ScopedFileFaults faults(fail_reads_of);
      MemorySink out;
      try {
        patch_apply(*old_file, *patch, trailer, out);
        ADD_FAILURE() << failing;
      } catch (const Error& error) {
        EXPECT_EQ(error.detail(), ErrorDetail::source_ended_early) << failing;
        EXPECT_EQ(error.subject(), failing_path) << failing;
        EXPECT_EQ(error.code(), ErrorCode::cant_read);
      }
    }
  }
}

// Whichever way the old file is read, a file cut short during the replay is
// never taken for whole: the replay is refused saying it changed, without
// a crash, however far its reads reach.
TEST(PatchApplier, AnOldFileCutShortWhileItIsReadIsRefused) {
  const Bytes old_bytes = pattern(200000, 5);
  // The first page, then copies from the pages that are gone.
  Bytes records = join({0x0B, 0x00, 0x10}, join(join({0x09}, number_of(150000, 4)), {0x40}));
  records = join(records, join(join({0x09}, number_of(190000, 4)), {0x40}));
  for (FileAccess access : testing::accesses_open_to_cuts()) {
    // Keeping 100 bytes leaves the first copy whole and removes both later ones. Keeping 150010
    // ends inside the second copy, which needs bytes up to 150063. With a mapped file and 4 KiB
    // pages that copy lies within the last page kept, where the missing bytes read as zeros and
    // raise no fault, so the change must be noticed some other way. The copy at 190000 reaches
    // pages that are gone entirely.
    for (std::uint64_t keep : {100u, 150010u}) {
      TempDir dir;
      write_file(dir.file("old.bin"), old_bytes);
      const Bytes patch = join(records, trailer_of("a", "b", 200000));
      MemorySource patch_source(patch.data(), patch.size(), "p");
      std::unique_ptr<FileSource> old_file = FileSource::open(dir.file("old.bin"), access);
      Trailer trailer;
      ASSERT_EQ(trailer_read(patch_source, trailer), TrailerVerdict::accepted);
      // On demand the whole old file is held before the replay; streamed it
      // is read for every copy.
      std::optional<ScopedTrialAllocation> streamed;
      if (access == FileAccess::on_demand) streamed.emplace([](std::size_t) { return false; });
      // The sink is given the old file's path and the size to keep, so the cut comes through the
      // output while patch_apply is running, after the file was opened at full size.
      testing::CuttingSink out(dir.file("old.bin"), keep);
      try {
        patch_apply(*old_file, patch_source, trailer, out);
        ADD_FAILURE() << "a cut file was replayed as whole, keeping " << keep;
      } catch (const Error& error) {
        EXPECT_EQ(error.subject(), dir.file("old.bin")) << keep;
        // Access to the whole file reports that the input changed, while the other ways of reading
        // report that the source ended early. Both must name the old file and not the patch.
        if (access == FileAccess::whole) {
          EXPECT_EQ(error.code(), ErrorCode::input_changed) << keep;
          EXPECT_EQ(error.detail(), ErrorDetail::source_changed) << keep;
        } else {
          EXPECT_EQ(error.detail(), ErrorDetail::source_ended_early) << keep;
        }
      }
    }
  }
}

// One apply run on a sparse old file of `old_size` zero bytes, for sizes at
// the 2 GiB limit, in a scratch folder. `memory`: streamed by default, as a
// sparse old file of 2 GiB need not be read whole.
struct SparseOldRun {
  // Kept as a member so that the folder outlives the constructor and the tests can still look at
  // what the run left in it.
  TempDir dir;
  ApplyOutcome outcome;

  SparseOldRun(const Bytes& patch, std::uint64_t old_size, OldFileMemory memory = OldFileMemory::streamed) {
    write_file(dir.file("patch.qv"), patch);
    testing::write_sparse_file(dir.file("old.bin"), old_size);
    outcome = apply_files(dir.file("patch.qv"), dir.file("old.bin"), dir.file("new.bin"), memory);
  }
};

TEST(PatchApplier, OldFilesOf2GiBOrMoreAreRefusedAndRangesCheckedAtTheLimit) {
  const std::uint32_t last = static_cast<std::uint32_t>(kMaxFileSize - 1);
  // The last byte of a 2 GiB - 1 old file can be copied; one past it can't.
  for (std::uint32_t length : {16u, 17u}) {
    // The copy starts 16 bytes before the end of the old file. Length 16 ends at 2147483647,
    // exactly its size, and length 17 ends one past it.
    Bytes records = join(join({0x09}, number_of(last - 16, 4)), {static_cast<unsigned char>(length)});
    SparseOldRun run(join(records, trailer_of("a", "b", static_cast<std::int32_t>(last))), last);
    if (length == 16) {
      EXPECT_TRUE(run.outcome.applied) << run.outcome.last_message;
      EXPECT_EQ(read_file(run.dir.file("new.bin")), Bytes(16, 0));
    } else {
      EXPECT_FALSE(run.outcome.applied);
      EXPECT_EQ(run.outcome.last_message, testing::copy_outside_message(run.dir.file("patch.qv")));
    }
  }
  // This trailer records no old size, so the refusal can't be a size mismatch and must come from
  // the 2 GiB limit.
  SparseOldRun run(patch_of({0x0B, 0x00, 0x10}, "Quorvanta|a|b|"), kMaxFileSize, OldFileMemory::held);
  const std::string old_path = run.dir.file("old.bin");
  EXPECT_EQ(run.outcome.last_message,
            "\"" + old_path + "\" is 2 GiB or larger; only files below 2 GiB can be patched.\n");
  EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"old.bin", "patch.qv"}));
}

// A few bytes of copy records can ask for any amount of output. Whatever
// would rebuild 2 GiB or more is refused at the record that would reach it,
// before that record writes anything.
TEST(PatchApplier, ARebuiltFileOf2GiBOrMoreIsRefusedBeforeItIsWritten) {
  const std::uint32_t most = static_cast<std::uint32_t>(kMaxFileSize - 1);
  // One byte, then the whole 2 GiB - 1 old file: 2 GiB in all.
  Bytes records = join({0x0B, 0x00, 0x01, 0x03, 0x00}, number_of(most, 4));
  // Both copies lie within the old file, so the range check lets them through. Only the running
  // total, 1 + 2147483647 = 2147483648, reaches the limit.
  SparseOldRun run(join(records, trailer_of("a", "b", static_cast<std::int32_t>(most))), most);
  const std::string patch_path = run.dir.file("patch.qv");
  EXPECT_EQ(run.outcome.last_message, "\"" + patch_path +
                                          "\" is damaged: it would rebuild a file of 2 GiB or more, larger than any "
                                          "file a patch is made from. Nothing was saved.\n");
  EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"old.bin", "patch.qv"}));
}

// An output kept in memory that takes bytes at their offsets, failing from
// the `fail_at`th place on (0: never).
class PlacedBytes final : public PlacingSink {
 public:
  explicit PlacedBytes(int fail_at = 0) : fail_at_(fail_at) {}
  const std::string& name() const override { return name_; }
  // Filled with 0xEE and not zero, so that a stretch that was never placed is likely to show up in
  // the comparison.
  void size_to(std::uint64_t size) override { bytes.assign(static_cast<std::size_t>(size), 0xEE); }
  // Can't throw, so a failure goes back as false with an error number in reason. fail_placing is
  // what turns such a number into an Error.
  bool place(std::uint64_t offset, const void* data, std::size_t length, int& reason) noexcept override {
    // The count is atomic because several threads may place at once. With fail_at 4 the first
    // three calls succeed and every later one fails; with 0 the count is never touched.
    if (fail_at_ != 0 && ++places_ >= fail_at_) {
      reason = ENOSPC;
      return false;
    }
    // There is no lock and no bounds check. size_to must have run first, each piece must fit in
    // that size, and pieces placed at the same time must not overlap.
    std::memcpy(bytes.data() + offset, data, length);
    return true;
  }
  [[noreturn]] void fail_placing(int reason) override {
    throw_error(ErrorCode::cant_write, ErrorDetail::write_failed, name_, reason);
  }

  Bytes bytes;

 private:
  const std::string name_ = "placed";
  const int fail_at_;
  std::atomic<int> places_{0};
};

// Records of every kind and length, short ones among long ones, rebuilding
// several megabytes, so that the pieces placed apart begin and end inside
// records, between them and inside runs of short ones.
struct LargePatch {
  Bytes old_file;
  Bytes patch;
  Bytes expected;
};

LargePatch large_patch(unsigned seed, bool right_crc = true) {
  std::mt19937 random(seed);
  LargePatch made;
  made.old_file = pattern(1500000, 3);
  const Bytes data = pattern(1500000, 5);
  MemorySource source(data.data(), data.size());
  MemorySink records;
  const std::uint32_t lengths[] = {0, 1, 7, 40, 255, 256, 4096, 65536, 300000, 1400000};
  // Stops at the first record that reaches 5 MiB, so the result can run past that by almost
  // 1400000 bytes. Records of length 0 add nothing and only lengthen the patch.
  while (made.expected.size() < 5 * 1024 * 1024) {
    // Runs of short records now and then, as real patches have them.
    const bool short_run = random() % 3 == 0;
    const std::uint32_t length = short_run ? random() % 64 : lengths[random() % std::size(lengths)];
    const auto from = static_cast<std::uint32_t>(random() % (1500000 - length + 1));
    const bool copy = random() % 2 == 0;
    if (copy) write_copy_record(records, from, length);
    else write_literal_record(records, source, from, length);
    const Bytes& origin = copy ? made.old_file : data;
    made.expected.insert(made.expected.end(), origin.begin() + from, origin.begin() + from + length);
  }
  // For the wrong variant one bit of this CRC is flipped in the trailer. The records, the new size
  // and the old file's CRC all stay right, so the replay runs cleanly and only the comparison of
  // the result can refuse it.
  const std::uint32_t new_crc = crc32_update(0, made.expected.data(), made.expected.size());
  const std::string fields =
      checksum_fields_format(crc32_update(0, made.old_file.data(), made.old_file.size()),
                             static_cast<std::uint32_t>(made.expected.size()), right_crc ? new_crc : new_crc ^ 1);
  made.patch = join(to_bytes(records.bytes()), trailer_of("o", "n", 1500000, fields));
  return made;
}

struct PlacedRun {
  // Declared first so that it is destroyed last, after both sources that have files open in it.
  TempDir dir;
  std::unique_ptr<FileSource> old_file;
  std::unique_ptr<FileSource> patch;
  Trailer trailer;

  explicit PlacedRun(const LargePatch& made) {
    write_file(dir.file("old"), made.old_file);
    write_file(dir.file("patch"), made.patch);
    old_file = FileSource::open(dir.file("old"), FileAccess::whole);
    patch = FileSource::open(dir.file("patch"), FileAccess::whole);
    EXPECT_EQ(trailer_read(*patch, trailer), TrailerVerdict::accepted);
    EXPECT_TRUE(patch_can_place(*old_file, *patch));
  }
};

TEST(PatchPlacer, RebuildsTheSameFileWhateverTheThreads) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const LargePatch made = large_patch(seed);
  PlacedRun run(made);
  for (unsigned threads : {1u, 2u, 7u}) {
    PlacedBytes out;
    std::uint64_t told = 0;
    // Keeps the highest count reported, so the order of the reports doesn't matter; by the end the
    // highest must equal the full size.
    const ApplyResult result = patch_place(*run.old_file, *run.patch, run.trailer, out, threads,
                                           [&](std::uint64_t placed) { told = std::max(told, placed); });
    EXPECT_EQ(result.new_size, made.expected.size()) << threads;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print several megabytes of bytes.
    EXPECT_TRUE(out.bytes == made.expected) << threads << " threads";
    EXPECT_EQ(told, made.expected.size()) << threads;
  }
}

TEST(PatchPlacer, RefusesAResultWhoseCrcDiffersAndSaysAFailedWrite) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  {
    // The temporary patch may go once the constructor is done, as PlacedRun works from the files
    // it wrote and keeps no reference to it.
    PlacedRun run(large_patch(seed, false));
    PlacedBytes out;
    try {
      patch_place(*run.old_file, *run.patch, run.trailer, out, 3);
      ADD_FAILURE() << "a wrong result was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::damaged);
      EXPECT_EQ(error.detail(), ErrorDetail::result_differs);
    }
  }
  PlacedRun run(large_patch(seed));
  // 1 fails the very first write; 4 lets three through, so the failure comes when part of the
  // output is already in place. Each round takes a fresh sink, while the opened files and the
  // trailer are used again.
  for (int fail_at : {1, 4}) {
    PlacedBytes out(fail_at);
    try {
      patch_place(*run.old_file, *run.patch, run.trailer, out, 3);
      ADD_FAILURE() << "a failed write went unsaid";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::cant_write) << fail_at;
      EXPECT_EQ(error.detail(), ErrorDetail::write_failed) << fail_at;
    }
  }
}

}  // namespace
}  // namespace quorvanta
