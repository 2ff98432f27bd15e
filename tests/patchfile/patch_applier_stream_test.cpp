// The applier fed a patch as it arrives, in pieces of any size, against a
// reader of the whole stored patch (the gzip reader, trailer_read and
// patch_apply, as the front ends do): the same new file, or the same
// refusal, whatever the pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "builder/patch_emitter.h"
#include "common/crc32.h"
#include "common/error.h"
#include "common/file_source.h"
#include "common/gzip_stream.h"
#include "common/limits.h"
#include "common/memory_rule.h"
#include "common/output_file.h"
#include "patch_fixture.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/record_io.h"
#include "patchfile/trailer_reader.h"
#include "support/cutting_sink.h"
#include "support/edited_pair.h"
#include "support/zlib_reference.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::join;
using testing::number_of;
using testing::patch_of;
using testing::pattern;
using testing::TempDir;
using testing::to_bytes;
using testing::trailer_of;

constexpr const char* kPatchName = "patch.qv";

// The new file rebuilt, or the refusal.
struct Outcome {
  std::optional<Bytes> rebuilt;
  ErrorCode code = ErrorCode::none;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  if (outcome.rebuilt) *out << "rebuilt " << outcome.rebuilt->size() << " bytes";
  else *out << "refused (code " << static_cast<int>(outcome.code) << "): " << outcome.message;
}

Outcome refused(const Error& error) { return Outcome{std::nullopt, error.code(), error.what()}; }
Outcome rebuilt(Bytes bytes) { return Outcome{std::move(bytes), ErrorCode::none, {}}; }

// What a reader of the whole stored patch makes of it.
Outcome apply_whole(ByteSource& old_file, const Bytes& stored) {
  MemorySource source(stored.data(), stored.size(), kPatchName);
  MemorySink out("new.bin");
  try {
    std::optional<HeldSource> decompressed;
    ByteSource* patch = &source;
    if (gzip_detect(source)) patch = &decompressed.emplace(gzip_decompress(source));
    Trailer trailer;
    const TrailerVerdict verdict = trailer_read(*patch, trailer);
    if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch->name());
    patch_apply(old_file, *patch, trailer, out);
  } catch (const Error& error) {
    return refused(error);
  }
  return rebuilt(to_bytes(out.bytes()));
}

// The stored patch fed to a StreamApplier `piece` bytes at a time, into
// `out`; every feed may hold back no more than the applier's bound.
Outcome apply_streamed(ByteSource& old_file, const Bytes& stored, std::size_t piece, ByteSink& out) {
  try {
    StreamApplier applier(old_file, out, kPatchName);
    for (std::size_t at = 0; at < stored.size(); at += piece) {
      applier.feed(stored.data() + at, std::min(piece, stored.size() - at));
      EXPECT_LE(applier.held(), StreamApplier::kMostHeld);
    }
    applier.finish();
  } catch (const Error& error) {
    return refused(error);
  }
  return rebuilt({});
}

Outcome apply_streamed(ByteSource& old_file, const Bytes& stored, std::size_t piece) {
  MemorySink out("new.bin");
  Outcome outcome = apply_streamed(old_file, stored, piece, out);
  if (outcome.rebuilt) outcome.rebuilt = to_bytes(out.bytes());
  return outcome;
}

// Pieces of one byte, of a few bytes (so that record headers and the gzip
// magic straddle them), of a page, and the whole patch at once.
std::vector<std::size_t> pieces_for(const Bytes& stored) {
  return {1, 7, 4096, std::max<std::size_t>(stored.size(), 1)};
}

Bytes gzip_of(const Bytes& plain) { return testing::zlib_gzip(plain); }

// --- every kind of patch -------------------------------------------------

const testing::EditedPair& pair() {
  static const testing::EditedPair made = testing::edited_pair({.seed = 22, .old_size = 200000, .common_every = 7});
  return made;
}

Bytes created_patch(bool checksums) {
  MemorySource old_file(pair().old_bytes.data(), pair().old_bytes.size(), "old.bin");
  MemorySource new_file(pair().new_bytes.data(), pair().new_bytes.size(), "new.bin");
  std::string fields;
  if (checksums) {
    const RecordedChecksums recorded = checksums_of(old_file, new_file);
    fields = checksum_fields_format(*recorded.old_crc, *recorded.new_length, *recorded.new_crc);
  }
  MemorySink patch(kPatchName);
  BuildEvents quiet;
  BuildOptions options;
  options.trailer_fields = fields;
  options.search.threads = 1;
  patch_build(old_file, new_file, "old.bin", "new.bin", patch, quiet, options);
  return to_bytes(patch.bytes());
}

// How the old file is reached: mapped, a buffer, a function of the caller's.
enum class OldReach { mapped, buffer, callback };

struct KindCase {
  const char* name;
  Bytes stored;
};

std::vector<KindCase> every_kind() {
  return {{"plain", created_patch(false)},
          {"checksums", created_patch(true)},
          {"gzip", gzip_of(created_patch(true))},
          {"gzip_plain", gzip_of(created_patch(false))}};
}

TEST(StreamApplier, EveryKindInAnyPiecesRebuildsWhatTheWholePatchDoes) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), pair().old_bytes);
  const std::unique_ptr<FileSource> mapped = FileSource::open(dir.file("old.bin"));
  ASSERT_TRUE(mapped != nullptr && mapped->mapped());
  const Bytes& old_bytes = pair().old_bytes;
  MemorySource buffer(old_bytes.data(), old_bytes.size(), "old.bin");
  CallbackSource callback(
      old_bytes.size(),
      [&](std::uint64_t offset, void* into, std::size_t length) {
        std::memcpy(into, old_bytes.data() + offset, length);
        return length;
      },
      "old.bin");
  for (const KindCase& kind : every_kind()) {
    const Outcome whole = apply_whole(buffer, kind.stored);
    ASSERT_EQ(whole, rebuilt(pair().new_bytes)) << kind.name;
    for (std::size_t piece : pieces_for(kind.stored)) {
      for (ByteSource* old_file : {static_cast<ByteSource*>(mapped.get()), static_cast<ByteSource*>(&buffer),
                                   static_cast<ByteSource*>(&callback)}) {
        EXPECT_EQ(apply_streamed(*old_file, kind.stored, piece), whole)
            << kind.name << " in pieces of " << piece << " from " << old_file->name();
      }
    }
  }
}

// The old file rebuilt in place: read mapped while its replacement is
// written beside it, then replaced by the commit.
TEST(StreamApplier, RebuildsTheOldFileInPlace) {
  const Bytes stored = created_patch(true);
  for (std::size_t piece : pieces_for(stored)) {
    TempDir dir;
    const std::string path = dir.file("old.bin");
    testing::write_file(path, pair().old_bytes);
    {
      std::unique_ptr<FileSource> old_file = FileSource::open(path);
      std::unique_ptr<OutputFile> output = OutputFile::create(path);
      ASSERT_TRUE(old_file != nullptr && output != nullptr);
      ASSERT_TRUE(apply_streamed(*old_file, stored, piece, *output).rebuilt) << piece;
      old_file.reset();
      output->commit();
    }
    EXPECT_EQ(testing::read_file(path), pair().new_bytes) << piece;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.bin"});
  }
}

// --- damaged, cut and hostile patches -----------------------------------

// A small patch with every width of record, against a 70000-byte old file.
Bytes small_records(const Bytes& new_bytes) {
  MemorySource source(new_bytes.data(), new_bytes.size());
  MemorySink out;
  write_literal_record(out, source, 0, 3);
  write_copy_record(out, 17, 40);
  write_copy_record(out, 66000, 300);
  write_literal_record(out, source, 10, 256);
  write_copy_record(out, 300, 3000);
  write_final_literal_record(out, source, 500, 9);
  return to_bytes(out.bytes());
}

// Every cut of a patch, plain, with checksums and compressed, streamed in
// any pieces, is refused exactly as the whole cut patch is, and nothing
// reaches the new path.
TEST(StreamApplier, EveryTruncationIsRefusedAsTheWholePatchIs) {
  const Bytes old_bytes = pattern(70000);
  const Bytes records = small_records(pattern(600, 3));
  MemorySource old_file(old_bytes.data(), old_bytes.size(), "old.bin");
  const Bytes plain = join(records, trailer_of("old.bin", "new.bin", 70000));
  MemorySink first;
  ASSERT_TRUE(apply_streamed(old_file, plain, plain.size(), first).rebuilt);
  const std::uint32_t new_crc = crc32_update(0, first.bytes().data(), first.bytes().size());
  const Bytes checked =
      join(records, trailer_of("old.bin", "new.bin", 70000,
                               checksum_fields_format(crc32_update(0, old_bytes.data(), 70000),
                                                      static_cast<std::uint32_t>(first.appended()), new_crc)));
  const KindCase kinds[] = {{"plain", plain}, {"checksums", checked}, {"gzip", gzip_of(checked)}};
  TempDir dir;
  const std::string new_path = dir.file("new.bin");
  for (const KindCase& kind : kinds) {
    for (std::size_t length = 0; length < kind.stored.size(); ++length) {
      const Bytes cut(kind.stored.begin(), kind.stored.begin() + static_cast<std::ptrdiff_t>(length));
      const Outcome whole = apply_whole(old_file, cut);
      ASSERT_FALSE(whole.rebuilt) << kind.name << " cut to " << length;
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
        ASSERT_EQ(apply_streamed(old_file, cut, piece), whole) << kind.name << " cut to " << length << ", " << piece;
      }
      // Through a real output: the path keeps what it held, nothing is
      // left beside it.
      testing::write_file(new_path, testing::ApplyBench::kBefore);
      {
        std::unique_ptr<OutputFile> output = OutputFile::create(new_path);
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(apply_streamed(old_file, cut, 4096, *output), whole) << kind.name << " cut to " << length;
      }
      ASSERT_EQ(testing::read_file(new_path), testing::ApplyBench::kBefore) << kind.name << " cut to " << length;
      ASSERT_EQ(dir.entries(), std::vector<std::string>{"new.bin"});
    }
  }
}

// An old file of 2 GiB - 1 zero bytes that costs no memory (the test holds
// none of it, and with no room to hold it the applier reads each copy).
class ZeroOldFile {
 public:
  ZeroOldFile()
      : no_room_([](std::size_t) { return false; }),
        source_(
            kMaxFileSize - 1,
            [](std::uint64_t, void* into, std::size_t length) {
              std::memset(into, 0, length);
              return length;
            },
            "old.bin") {}
  ByteSource& source() { return source_; }

 private:
  ScopedTrialAllocation no_room_;
  CallbackSource source_;
};

struct HostileCase {
  const char* what;
  Bytes stored;
  ErrorCode code;  // what the whole patch is refused with
};

// Damage of every kind, and damage of the records behind a refusal that
// comes first for a reader of the whole patch (not a patch, a different
// old file), which the stream must not give away by refusing early.
TEST(StreamApplier, HostilePatchesAreRefusedAsTheWholePatchIs) {
  const Bytes old_bytes = pattern(300);
  MemorySource old_file(old_bytes.data(), old_bytes.size(), "old.bin");
  const Bytes trailer = trailer_of("a", "b", 300);
  const Bytes copy_outside = join({0x0D}, join(number_of(299, 2), {0x02}));
  const Bytes literal_4_gib = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::string old_crc = checksum_fields_format(crc32_update(0, old_bytes.data(), 300), 16, 0).substr(0, 16);
  const Bytes good = join({0x0B, 0x00, 0x10}, trailer);
  const HostileCase cases[] = {
      {"empty", {}, ErrorCode::not_a_patch},
      {"four bytes", to_bytes("36  "), ErrorCode::not_a_patch},
      {"flags byte just before the trailer", join({0x0B}, trailer), ErrorCode::damaged},
      {"copy with its length in the trailer", join({0x0B, 0x00}, trailer), ErrorCode::damaged},
      {"literal data running into the trailer", join({0x02, 0x05, 0x61, 0x62}, trailer), ErrorCode::damaged},
      {"literal of 4 GiB", join(literal_4_gib, trailer), ErrorCode::damaged},
      {"a whole copy, then a literal that would pass 2 GiB and is cut",
       join(join({0x03, 0x00}, number_of(300, 4)), join({0x00}, join(number_of(0x7FFFFF00, 4), join(pattern(5000), trailer)))),
       ErrorCode::damaged},
      {"a literal cut 5000 bytes after it began", join({0x00}, join(number_of(1 << 20, 4), join(pattern(5000), trailer))),
       ErrorCode::damaged},
      {"copy one byte past the old file's end", join(copy_outside, trailer), ErrorCode::damaged},
      {"copy whose end wraps in 32 bits",
       join(join(join({0x01}, number_of(0xFFFFFFF0, 4)), number_of(0x20, 4)), trailer), ErrorCode::damaged},
      {"good records, then a copy past the end", join({0x0B, 0x00, 0x10, 0x0B, 0xFF, 0x2E}, trailer),
       ErrorCode::damaged},
      {"a copy past the end, from another old file", join(copy_outside, trailer_of("a", "b", 301)),
       ErrorCode::wrong_old_file},
      {"a copy past the end, 5000 bytes ahead of an old size that differs",
       join(join(copy_outside, join({0x04}, join(number_of(5000, 2), pattern(5000)))), trailer_of("a", "b", 299)),
       ErrorCode::wrong_old_file},
      {"a copy past the end, in front of no trailer", join(copy_outside, join(pattern(5000), to_bytes("12   "))),
       ErrorCode::not_a_patch},
      {"the old file's CRC-32 differs", join({0x0B, 0x00, 0x10}, trailer_of("a", "b", 300, "oldcrc=00000000|")),
       ErrorCode::wrong_old_file},
      {"the old file's CRC-32 differs behind a copy past the end",
       join(copy_outside, trailer_of("a", "b", 300, "oldcrc=00000000|")), ErrorCode::wrong_old_file},
      {"the new length differs", join({0x0B, 0x00, 0x10}, trailer_of("a", "b", 300, old_crc + "newlen=15|")),
       ErrorCode::damaged},
      {"the new CRC-32 differs", join({0x0B, 0x00, 0x10}, trailer_of("a", "b", 300, "newcrc=00000000|")),
       ErrorCode::damaged},
      {"a checksum field that can't be read", join({0x0B, 0x00, 0x10}, trailer_of("a", "b", 300, "newcrc=xyz|")),
       ErrorCode::not_a_patch},
      {"a trailer alone", trailer, ErrorCode::none},
      {"a sound patch", good, ErrorCode::none},
      {"gzip, cut", [&] {
         Bytes bytes = gzip_of(good);
         bytes.resize(bytes.size() - 3);
         return bytes;
       }(),
       ErrorCode::damaged},
      {"gzip, corrupt", [&] {
         Bytes bytes = gzip_of(good);
         bytes[bytes.size() / 2] ^= 0x55;
         return bytes;
       }(),
       ErrorCode::damaged},
      {"gzip, a stray byte after it", join(gzip_of(good), {0x1F}), ErrorCode::damaged},
      {"gzip, two members", join(gzip_of(Bytes(good.begin(), good.begin() + 2)),
                                 gzip_of(Bytes(good.begin() + 2, good.end()))),
       ErrorCode::none},
      {"gzip of a copy past the end", gzip_of(join(copy_outside, trailer)), ErrorCode::damaged},
      {"gzip of a copy past the end, from another old file", gzip_of(join(copy_outside, trailer_of("a", "b", 299))),
       ErrorCode::wrong_old_file},
  };
  for (const HostileCase& c : cases) {
    const Outcome whole = apply_whole(old_file, c.stored);
    ASSERT_EQ(whole.code, c.code) << c.what << ": " << whole.message;
    for (std::size_t piece : pieces_for(c.stored)) {
      EXPECT_EQ(apply_streamed(old_file, c.stored, piece), whole) << c.what << ", in pieces of " << piece;
    }
  }
}

// A few bytes of copy records can ask for any amount of output: refused at
// the record that would reach 2 GiB, before it writes, and after the old
// file's size when that differs.
TEST(StreamApplier, ARebuildOf2GiBOrMoreIsRefusedAsTheWholePatchIs) {
  ZeroOldFile old_file;
  const std::uint32_t most = static_cast<std::uint32_t>(kMaxFileSize - 1);
  const Bytes records = join({0x0B, 0x00, 0x01, 0x03, 0x00}, number_of(most, 4));
  for (std::int32_t old_size : {static_cast<std::int32_t>(most), 1000}) {
    const Bytes stored = join(records, trailer_of("a", "b", old_size));
    const Outcome whole = apply_whole(old_file.source(), stored);
    EXPECT_EQ(whole.code, old_size == 1000 ? ErrorCode::wrong_old_file : ErrorCode::damaged) << whole.message;
    for (std::size_t piece : pieces_for(stored)) {
      EXPECT_EQ(apply_streamed(old_file.source(), stored, piece), whole) << old_size << ", " << piece;
    }
  }
}

// An old file cut short by another process while the stream is replayed
// is refused as changed (mapped, its lost bytes read as zeros) or as
// unreadable (read on demand), never taken for whole.
TEST(StreamApplier, AnOldFileCutShortWhileItIsReadIsRefused) {
  const Bytes old_bytes = pattern(200000, 5);
  // The first copy is long enough to reach the sink at once, and the
  // second comes from the part that is gone.
  const Bytes records = join(join({0x03, 0x00}, number_of(70000, 4)), join(join({0x09}, number_of(150000, 4)), {0x40}));
  const Bytes stored = join(records, trailer_of("a", "b", 200000));
  for (FileAccess access : testing::accesses_open_to_cuts()) {
    TempDir dir;
    const std::string old_path = dir.file("old.bin");
    testing::write_file(old_path, old_bytes);
    std::unique_ptr<FileSource> old_file = FileSource::open(old_path, access);
    std::optional<ScopedTrialAllocation> streamed;
    if (access == FileAccess::on_demand) streamed.emplace([](std::size_t) { return false; });
    testing::CuttingSink out(old_path, 100);
    const Outcome outcome = apply_streamed(*old_file, stored, 7, out);
    EXPECT_EQ(outcome.code, access == FileAccess::whole ? ErrorCode::input_changed : ErrorCode::cant_read)
        << outcome.message;
  }
}

// --- memory -------------------------------------------------------------

// A sink that keeps nothing: it counts and sums what it is given.
class SummingSink final : public ByteSink {
 public:
  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    crc_ = crc32_update(crc_, data, length);
    appended_ += length;
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}
  std::uint32_t crc() const { return crc_; }

 private:
  std::string name_ = "new.bin";
  std::uint32_t crc_ = 0;
  std::uint64_t appended_ = 0;
};

// However large the patch, the applier holds back at most the trailer's
// bound, and its buffers stay what they were once the patch had begun.
TEST(StreamApplier, MemoryStaysBoundedWhateverThePatchSize) {
  const Bytes old_bytes = pattern(70000);
  const Bytes literal = pattern(60000, 9);
  MemorySink records;
  SummingSink expected;
  MemorySource literal_source(literal.data(), literal.size());
  for (std::uint32_t i = 0; i < 600; ++i) {
    const std::uint32_t from = i * 97 % 10000;
    const std::uint32_t offset = i * 131 % 69000;
    write_literal_record(records, literal_source, from, 50000);
    write_copy_record(records, offset, 1000);
    expected.append(literal.data() + from, 50000);
    expected.append(old_bytes.data() + offset, 1000);
  }
  const Bytes plain =
      join(to_bytes(records.bytes()),
           trailer_of("a", "b", 70000,
                      checksum_fields_format(crc32_update(0, old_bytes.data(), old_bytes.size()),
                                             static_cast<std::uint32_t>(expected.appended()), expected.crc())));
  ASSERT_GT(plain.size(), std::size_t{24} << 20);
  MemorySource old_file(old_bytes.data(), old_bytes.size(), "old.bin");
  for (const Bytes& stored : {plain, gzip_of(plain)}) {
    SummingSink out;
    StreamApplier applier(old_file, out, kPatchName);
    constexpr std::size_t kPiece = 65536 + 13;
    std::size_t settled = 0;
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < stored.size(); at += kPiece) {
      applier.feed(stored.data() + at, std::min(kPiece, stored.size() - at));
      most_held = std::max(most_held, applier.held());
      if (at < (std::size_t{1} << 20)) {
        settled = applier.footprint();
      } else {
        ASSERT_EQ(applier.footprint(), settled) << "after " << at << " bytes";
      }
    }
    EXPECT_LE(most_held, StreamApplier::kMostHeld);
    EXPECT_GE(most_held, format::kMaxTrailerSize);
    EXPECT_LT(settled, std::size_t{1} << 20);
    EXPECT_EQ(applier.finish().new_size, expected.appended());
    EXPECT_EQ(out.crc(), expected.crc());
  }
}

// --- the applier's own rules --------------------------------------------

TEST(StreamApplier, AFailureStaysAndAFinishedApplierTakesNoMore) {
  const Bytes old_bytes = pattern(300);
  MemorySource old_file(old_bytes.data(), old_bytes.size(), "old.bin");
  const Bytes good = join({0x0B, 0x00, 0x10}, trailer_of("a", "b", 300));
  MemorySink out;
  StreamApplier applier(old_file, out, kPatchName);
  applier.feed(good.data(), good.size());
  EXPECT_EQ(applier.finish().new_size, 16u);
  EXPECT_FALSE(out.committed());
  for (int call = 0; call < 2; ++call) {
    try {
      call == 0 ? applier.feed(good.data(), 1) : static_cast<void>(applier.finish());
      ADD_FAILURE() << "a finished applier took more";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::invalid_argument);
    }
  }

  const Bytes gzip = join(gzip_of(good), {'x', 'y'});
  StreamApplier broken(old_file, out, kPatchName);
  std::string first;
  try {
    broken.feed(gzip.data(), gzip.size());
    ADD_FAILURE() << "stray bytes after the gzip data were taken";
  } catch (const Error& error) {
    first = error.what();
  }
  try {
    broken.finish();
    ADD_FAILURE() << "a failed applier finished";
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), first);
  }
}

TEST(StreamApplier, AnOldFileOf2GiBOrMoreIsRefusedAtOnce) {
  CallbackSource huge(
      kMaxFileSize, [](std::uint64_t, void*, std::size_t) { return std::size_t{0}; }, "old.bin");
  MemorySink out;
  try {
    StreamApplier applier(huge, out, kPatchName);
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::too_big);
    EXPECT_EQ(error.subject(), "old.bin");
  }
}

}  // namespace
}  // namespace quorvanta
