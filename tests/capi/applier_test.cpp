// The library's streaming apply (qv_applier), its cancelling and its
// extensible options, through quorvanta.h only, linked with the shared
// library: what the streamed apply rebuilds and refuses is what the file
// and buffer functions rebuild and refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostile_patches.h"
#include "quorvanta.h"
#include "support/edited_pair.h"
#include "support/temp_dir.h"
#include "support/zlib_reference.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

constexpr const char* kPrevious = "what stood here before";

// How the old file is given to an applier, and the new one taken.
enum class OldGiven { path, buffer, reader };
enum class NewTaken { path, writer };

const char* name_of(OldGiven old_given) {
  switch (old_given) {
    case OldGiven::path: return "old path";
    case OldGiven::buffer: return "old buffer";
    case OldGiven::reader: return "old reader";
  }
  return "";
}

size_t read_old(void* user, unsigned long long offset, void* buffer, size_t length) {
  const Bytes& bytes = *static_cast<const Bytes*>(user);
  if (offset >= bytes.size()) return 0;
  const std::size_t got = std::min<std::size_t>(length, bytes.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes.data() + offset, got);
  return got;
}

int take_new(void* user, const void* data, size_t length) {
  Bytes& bytes = *static_cast<Bytes*>(user);
  const auto* from = static_cast<const unsigned char*>(data);
  bytes.insert(bytes.end(), from, from + length);
  return 0;
}

// A writer that keeps nothing: a hostile patch may make an apply write up
// to 2 GiB before it is refused.
int drop_new(void*, const void*, size_t) { return 0; }

struct Outcome {
  int code = QV_OK;
  std::string message;
  Bytes result;  // what the new file's path holds afterwards, or what the writer was given
};

// The first failure of a run of calls, which every later call repeats.
class Calls {
 public:
  void take(int code, const qv_error& err) {
    EXPECT_EQ(code, err.code);
    if (outcome_.code == QV_OK) {
      if (code != QV_OK) outcome_ = {code, err.message, {}};
      return;
    }
    EXPECT_EQ(code, outcome_.code);
    EXPECT_EQ(err.message, outcome_.message);
  }
  Outcome& outcome() { return outcome_; }

 private:
  Outcome outcome_;
};

// Applies `patch` through an applier fed `piece` bytes at a time: the old
// file is the one at `old_path` (given by path, as a buffer or through a
// reader), the new one goes to `new_path` or to a writer.
Outcome stream_apply(const std::string& old_path, const Bytes& patch, const std::string& new_path, std::size_t piece,
                     OldGiven old_given, NewTaken new_taken, const qv_options* options = nullptr,
                     bool keep_written = true) {
  const Bytes old_bytes = read_file(old_path);
  Bytes written;
  qv_applier* applier = nullptr;
  qv_error err;
  Calls calls;
  calls.take(qv_applier_new(options, &applier, &err), err);
  EXPECT_NE(applier, nullptr);
  switch (old_given) {
    case OldGiven::path: calls.take(qv_applier_old_file(applier, old_path.c_str(), &err), err); break;
    case OldGiven::buffer:
      calls.take(qv_applier_old_buffer(applier, old_bytes.data(), old_bytes.size(), &err), err);
      break;
    case OldGiven::reader:
      calls.take(qv_applier_old_reader(applier, old_bytes.size(), read_old, const_cast<Bytes*>(&old_bytes), &err), err);
      break;
  }
  if (new_taken == NewTaken::path) calls.take(qv_applier_new_file(applier, new_path.c_str(), &err), err);
  else calls.take(qv_applier_new_writer(applier, keep_written ? take_new : drop_new, &written, &err), err);
  for (std::size_t at = 0; at < patch.size(); at += piece) {
    calls.take(qv_applier_feed(applier, patch.data() + at, std::min(piece, patch.size() - at), &err), err);
  }
  calls.take(qv_applier_finish(applier, &err), err);
  qv_applier_free(applier);
  Outcome outcome = calls.outcome();
  if (new_taken == NewTaken::writer) outcome.result = written;
  else if (std::filesystem::exists(new_path)) outcome.result = read_file(new_path);
  return outcome;
}

Outcome file_apply(const std::string& old_path, const Bytes& patch, const std::string& patch_path,
                   const std::string& new_path) {
  write_file(patch_path, patch);
  qv_error err;
  Outcome outcome;
  outcome.code = qv_apply_file(old_path.c_str(), patch_path.c_str(), new_path.c_str(), nullptr, &err);
  outcome.message = err.message;
  std::filesystem::remove(patch_path);
  return outcome;
}

Outcome buffer_apply(const Bytes& old_bytes, const Bytes& patch) {
  void* data = nullptr;
  size_t size = 0;
  qv_error err;
  Outcome outcome;
  outcome.code =
      qv_apply_buffer(old_bytes.data(), old_bytes.size(), patch.data(), patch.size(), &data, &size, nullptr, &err);
  outcome.message = err.message;
  if (data != nullptr)
    outcome.result.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  qv_free(data);
  return outcome;
}

qv_options create_options(int checksum, int gzip) {
  qv_options options;
  qv_options_init(&options);
  options.checksum = checksum;
  options.gzip = gzip;
  return options;
}

Bytes created_patch(const TempDir& dir, const qv_options& options) {
  qv_error err;
  EXPECT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("made.patch").c_str(),
                           &options, &err),
            QV_OK)
      << err.message;
  Bytes patch = read_file(dir.file("made.patch"));
  std::filesystem::remove(dir.file("made.patch"));
  return patch;
}

// Every kind of patch, fed in pieces of one byte, of a few (so that record
// headers, the gzip magic and the trailer straddle them), of a page and
// whole, with the old file given and the new one taken every way, rebuilds
// what the file function rebuilds; in place too.
TEST(StreamedApply, RebuildsWhatTheFileFunctionRebuildsForEveryKindAndPiece) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 71, .old_size = 150000, .common_every = 5});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  struct Kind {
    const char* name;
    Bytes patch;
    bool in_place;
  };
  const Bytes with_checksums = created_patch(dir, create_options(1, 0));
  std::vector<Kind> kinds = {
      {"plain", created_patch(dir, create_options(0, 0)), false},
      {"checksums", with_checksums, false},
      {"gzip", created_patch(dir, create_options(1, 1)), false},
      {"gzip of plain", created_patch(dir, create_options(0, 1)), false},
      {"in place", with_checksums, true},
  };
  qv_options best_xz = create_options(1, 0);
  best_xz.best = 1;
  best_xz.xz = 1;
  kinds.push_back({"best and xz", created_patch(dir, best_xz), false});
  for (const Kind& kind : kinds) {
    ASSERT_TRUE(file_apply(dir.file("old.bin"), kind.patch, dir.file("p"), dir.file("by-file.bin")).code == QV_OK);
    const Bytes by_file = read_file(dir.file("by-file.bin"));
    ASSERT_EQ(by_file, pair.new_bytes) << kind.name;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kind.patch.size()}) {
      for (OldGiven old_given : {OldGiven::path, OldGiven::buffer, OldGiven::reader}) {
        for (NewTaken new_taken : {NewTaken::path, NewTaken::writer}) {
          if (kind.in_place && (old_given != OldGiven::path || new_taken != NewTaken::path)) continue;
          SCOPED_TRACE(std::string(kind.name) + ", pieces of " + std::to_string(piece) + ", " + name_of(old_given) +
                       (new_taken == NewTaken::path ? ", new path" : ", new writer"));
          std::string new_path = dir.file("streamed.bin");
          if (kind.in_place) {
            write_file(dir.file("in-place.bin"), pair.old_bytes);
            new_path = dir.file("in-place.bin");
          }
          const std::string old_path = kind.in_place ? new_path : dir.file("old.bin");
          const Outcome outcome = stream_apply(old_path, kind.patch, new_path, piece, old_given, new_taken);
          ASSERT_EQ(outcome.code, QV_OK) << outcome.message;
          EXPECT_TRUE(outcome.result == by_file);
        }
      }
    }
  }
  std::filesystem::remove(dir.file("streamed.bin"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"by-file.bin", "in-place.bin", "new.bin", "old.bin"}));
}

// A damaged stream is refused as the file function refuses it (the same
// code) and as the buffer function refuses it (the same code and words:
// both name the patch "(patch)" and the old file "(old file)"), and leaves
// the output's path as it was with nothing beside it: every cut of a plain
// and of a gzip patch, every cut of the records in front of an intact
// trailer, and the crafted hostile patches.
TEST(StreamedApply, RefusesEveryCutAndHostilePatchAsTheFileFunctionDoes) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 72, .old_size = 3000});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  const Bytes patch = created_patch(dir, create_options(1, 0));
  const Bytes gzip = created_patch(dir, create_options(1, 1));
  const std::size_t trailer =
      static_cast<std::size_t>(std::atoi(reinterpret_cast<const char*>(patch.data() + patch.size() - 5))) + 5;
  const Bytes trailer_bytes(patch.end() - static_cast<std::ptrdiff_t>(trailer), patch.end());

  std::vector<Bytes> damaged;
  auto prefix = [](const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  };
  for (std::size_t length = 0; length < patch.size(); ++length) damaged.push_back(prefix(patch, length));
  for (std::size_t length = 0; length < patch.size() - trailer; ++length) {
    Bytes cut = prefix(patch, length);
    cut.insert(cut.end(), trailer_bytes.begin(), trailer_bytes.end());
    damaged.push_back(cut);
  }
  for (std::size_t length = 0; length < gzip.size(); ++length) damaged.push_back(prefix(gzip, length));
  write_file(dir.file("out.bin"), std::string(kPrevious));
  const std::vector<std::string> entries = dir.entries();
  // Through a path, in pieces of a few bytes; through a writer, a byte at
  // a time and whole. The buffer function's code is returned. A patch that
  // makes the apply write 2 GiB before it is refused is tried once, whole,
  // through a writer that keeps nothing.
  auto expect_refused_alike = [&](const Bytes& old_bytes, const std::string& old_path, const Bytes& bad,
                                  bool heavy = false) {
    const Outcome by_buffer = buffer_apply(old_bytes, bad);
    EXPECT_NE(by_buffer.code, QV_OK);
    if (!heavy) {
      const Outcome by_path = stream_apply(old_path, bad, dir.file("out.bin"), 7, OldGiven::path, NewTaken::path);
      EXPECT_EQ(by_path.code, by_buffer.code) << by_path.message;
      EXPECT_EQ(by_path.result, to_bytes(kPrevious));
    }
    for (std::size_t piece : {std::size_t{1}, std::max<std::size_t>(bad.size(), 1)}) {
      if (heavy && piece == 1) continue;
      const Outcome by_writer =
          stream_apply(old_path, bad, dir.file("out.bin"), piece, OldGiven::buffer, NewTaken::writer, nullptr, false);
      EXPECT_EQ(by_writer.code, by_buffer.code) << "pieces of " << piece;
      EXPECT_EQ(by_writer.message, by_buffer.message) << "pieces of " << piece;
    }
    return by_buffer.code;
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE("damaged patch " + std::to_string(i) + " of " + std::to_string(damaged[i].size()) + " bytes");
    const Outcome by_file = file_apply(dir.file("old.bin"), damaged[i], dir.file("bad.patch"), dir.file("out.bin"));
    EXPECT_EQ(expect_refused_alike(pair.old_bytes, dir.file("old.bin"), damaged[i]), by_file.code);
    ASSERT_EQ(dir.entries(), entries);
  }

  const Bytes hostile_old = testing::noise(70000, 73);
  write_file(dir.file("hostile-old.bin"), hostile_old);
  for (const testing::CraftedPatch& c : testing::hostile_patches()) {
    SCOPED_TRACE(c.name);
    expect_refused_alike(hostile_old, dir.file("hostile-old.bin"), c.patch,
                         std::string(c.name) == "copies that rebuild 2 GiB or more");
  }
  std::filesystem::remove(dir.file("hostile-old.bin"));
  EXPECT_EQ(dir.entries(), entries);
}

// The trailer of a streamed patch comes last, so the old file is held
// against it only after it was copied from: an old file of the same size
// but other bytes, left as it was, is still the wrong old file (not one
// that changed meanwhile), and nothing is saved.
TEST(StreamedApply, AnotherOldFileIsTheWrongOldFile) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 74, .old_size = 5000});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  const Bytes patch = created_patch(dir, create_options(1, 0));
  write_file(dir.file("other.bin"), testing::noise(pair.old_bytes.size(), 75));
  const Outcome outcome =
      stream_apply(dir.file("other.bin"), patch, dir.file("out.bin"), 4096, OldGiven::path, NewTaken::path);
  EXPECT_EQ(outcome.code, QV_ERROR_WRONG_OLD_FILE) << outcome.message;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.bin")));
}

// A stream that ends inside its gzip data, or is followed by bytes that
// begin no other member, is damaged; one that holds no patch is not a
// patch: the same verdicts as the file function's.
TEST(StreamedApply, GzipDamageIsTheFileFunctionsDamage) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 74, .old_size = 20000});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  const Bytes gzip = created_patch(dir, create_options(1, 1));
  std::vector<Bytes> bad_ones(3, gzip);
  bad_ones[0].push_back(0x1F);
  bad_ones[1][gzip.size() / 2] ^= 0x55;
  bad_ones[2] = testing::zlib_gzip(to_bytes("no trailer in here"));
  for (const Bytes& bad_one : bad_ones) {
    const Bytes* bad = &bad_one;
    const Outcome by_file = file_apply(dir.file("old.bin"), *bad, dir.file("bad.patch"), dir.file("out.bin"));
    ASSERT_NE(by_file.code, QV_OK);
    const Outcome streamed =
        stream_apply(dir.file("old.bin"), *bad, dir.file("out.bin"), 100, OldGiven::path, NewTaken::path);
    EXPECT_EQ(streamed.code, by_file.code) << streamed.message;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.bin")));
  }
}

// Another compressor's file is named as the buffer function names it, fed
// whole or a byte at a time; bytes that only look like one for a while are
// no patch, as they are there.
TEST(StreamedApply, AnotherCompressorsFileIsNamedAsTheBufferFunctionNamesIt) {
  TempDir dir;
  const Bytes old_bytes = testing::noise(3000, 76);
  write_file(dir.file("old.bin"), old_bytes);
  const struct {
    std::string start;
    const char* named;  // nullptr: no compressor named
  } cases[] = {
      {std::string("\x28\xB5\x2F\xFD", 4), "zstd"},
      {"BZh9", "bzip2"},
      {"BZhx", nullptr},
      {std::string("\x28\xB5", 2), nullptr},
  };
  for (const auto& c : cases) {
    Bytes bad = to_bytes(c.start);
    const Bytes rest = testing::noise(200, 77);
    if (c.start.size() > 2) bad.insert(bad.end(), rest.begin(), rest.end());
    const Outcome by_buffer = buffer_apply(old_bytes, bad);
    EXPECT_EQ(by_buffer.code, QV_ERROR_NOT_A_PATCH) << by_buffer.message;
    EXPECT_EQ(by_buffer.message.find(std::string("compressed with ") + (c.named ? c.named : "")) != std::string::npos,
              c.named != nullptr)
        << by_buffer.message;
    for (std::size_t piece : {std::size_t{1}, bad.size()}) {
      const Outcome streamed =
          stream_apply(dir.file("old.bin"), bad, dir.file("out.bin"), piece, OldGiven::buffer, NewTaken::writer);
      EXPECT_EQ(streamed.code, by_buffer.code) << c.start << ", pieces of " << piece;
      EXPECT_EQ(streamed.message, by_buffer.message) << c.start << ", pieces of " << piece;
    }
  }
}

// The caller's mistakes fail the applier, and a failure stays: every later
// call gives the same code and words, and an applier that was finished
// takes no more.
TEST(StreamedApply, MistakesAndFailuresStay) {
  TempDir dir;
  write_file(dir.file("old.bin"), testing::noise(1000, 75));
  qv_error err;
  struct Misuse {
    const char* name;
    std::function<int(qv_applier*)> before;  // calls that succeed
    std::function<int(qv_applier*)> call;    // the one refused
  };
  const std::string old_path = dir.file("old.bin");
  const unsigned char byte = 0;
  const std::vector<Misuse> misuses = {
      {"a patch before the old file", [](qv_applier*) { return QV_OK; },
       [&](qv_applier* a) { return qv_applier_feed(a, &byte, 1, &err); }},
      {"a patch before the new file", [&](qv_applier* a) { return qv_applier_old_file(a, old_path.c_str(), &err); },
       [&](qv_applier* a) { return qv_applier_finish(a, &err); }},
      {"the old file twice", [&](qv_applier* a) { return qv_applier_old_file(a, old_path.c_str(), &err); },
       [&](qv_applier* a) { return qv_applier_old_buffer(a, &byte, 1, &err); }},
      {"a NULL buffer", [](qv_applier*) { return QV_OK; },
       [&](qv_applier* a) { return qv_applier_old_buffer(a, nullptr, 5, &err); }},
      {"a NULL reader", [](qv_applier*) { return QV_OK; },
       [&](qv_applier* a) { return qv_applier_old_reader(a, 5, nullptr, nullptr, &err); }},
      {"a NULL writer", [](qv_applier*) { return QV_OK; },
       [&](qv_applier* a) { return qv_applier_new_writer(a, nullptr, nullptr, &err); }},
      {"a NULL patch piece", [](qv_applier*) { return QV_OK; },
       [&](qv_applier* a) { return qv_applier_feed(a, nullptr, 3, &err); }},
  };
  for (const Misuse& misuse : misuses) {
    SCOPED_TRACE(misuse.name);
    qv_applier* applier = nullptr;
    ASSERT_EQ(qv_applier_new(nullptr, &applier, &err), QV_OK);
    ASSERT_EQ(misuse.before(applier), QV_OK) << err.message;
    EXPECT_EQ(misuse.call(applier), QV_ERROR_INVALID_ARGUMENT);
    const std::string message = err.message;
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(qv_applier_finish(applier, &err), QV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(err.message, message);
    qv_applier_free(applier);
  }
  EXPECT_EQ(qv_applier_feed(nullptr, &byte, 1, &err), QV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_applier_new(nullptr, nullptr, &err), QV_ERROR_INVALID_ARGUMENT);
  qv_applier_free(nullptr);

  // A patch that is its trailer alone rebuilds an empty file; once
  // finished, the applier takes no more.
  qv_applier* applier = nullptr;
  Bytes written;
  ASSERT_EQ(qv_applier_new(nullptr, &applier, &err), QV_OK);
  ASSERT_EQ(qv_applier_old_file(applier, old_path.c_str(), &err), QV_OK);
  ASSERT_EQ(qv_applier_new_writer(applier, take_new, &written, &err), QV_OK);
  const Bytes trailer_only = to_bytes("Quorvanta|a|b|0|16   ");
  ASSERT_EQ(qv_applier_feed(applier, trailer_only.data(), trailer_only.size(), &err), QV_OK);
  ASSERT_EQ(qv_applier_finish(applier, &err), QV_OK) << err.message;
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(qv_applier_feed(applier, &byte, 1, &err), QV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_applier_finish(applier, &err), QV_ERROR_INVALID_ARGUMENT);
  qv_applier_free(applier);

  // A file that can't be opened fails at once; a writer that refuses fails
  // the apply with its own words.
  ASSERT_EQ(qv_applier_new(nullptr, &applier, &err), QV_OK);
  EXPECT_EQ(qv_applier_old_file(applier, dir.file("missing.bin").c_str(), &err), QV_ERROR_CANT_OPEN);
  qv_applier_free(applier);
  ASSERT_EQ(qv_applier_new(nullptr, &applier, &err), QV_OK);
  ASSERT_EQ(qv_applier_old_file(applier, old_path.c_str(), &err), QV_OK);
  ASSERT_EQ(qv_applier_new_writer(
                applier, [](void*, const void*, size_t) { return 1; }, nullptr, &err),
            QV_OK);
  const Bytes copy = testing::with_trailer({0x0B, 0x00, 0x10}, "1000");
  EXPECT_EQ(qv_applier_feed(applier, copy.data(), copy.size(), &err), QV_OK);
  EXPECT_EQ(qv_applier_finish(applier, &err), QV_ERROR_CANT_WRITE);
  EXPECT_STREQ(err.message,
               "(new file): the function given to take the new file's bytes refused them; nothing was saved");
  qv_applier_free(applier);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.bin"});
}

// Progress of a streamed apply: its rebuilding, whose total is known only
// once the patch has ended, then its saving.
TEST(StreamedApply, TellsItsProgressAndMayBeStoppedAtEachPhase) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 76, .old_size = 3000000});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  const Bytes patch = created_patch(dir, create_options(1, 0));
  struct Log {
    std::vector<int> phases;
    unsigned long long last_done = 0;
    unsigned long long last_total = 0;
    int stop_at = 0;
  };
  auto run = [&](Log& log) {
    qv_options options;
    qv_options_init(&options);
    options.user = &log;
    options.progress = [](void* user, int phase, unsigned long long done, unsigned long long total) {
      Log& logged = *static_cast<Log*>(user);
      if (logged.phases.empty() || logged.phases.back() != phase) logged.phases.push_back(phase);
      logged.last_done = done;
      logged.last_total = total;
      return phase == logged.stop_at ? 1 : 0;
    };
    return stream_apply(dir.file("old.bin"), patch, dir.file("out.bin"), 65536, OldGiven::path, NewTaken::path,
                        &options);
  };
  Log whole;
  ASSERT_EQ(run(whole).code, QV_OK);
  EXPECT_EQ(whole.phases, (std::vector<int>{QV_PHASE_APPLY, QV_PHASE_SAVE}));
  write_file(dir.file("out.bin"), std::string(kPrevious));
  for (int phase : {QV_PHASE_APPLY, QV_PHASE_SAVE}) {
    Log stopped;
    stopped.stop_at = phase;
    const Outcome outcome = run(stopped);
    EXPECT_EQ(outcome.code, QV_ERROR_CANCELLED) << phase;
    EXPECT_EQ(outcome.message, "cancelled; nothing was saved");
    EXPECT_EQ(stopped.phases.back(), phase);
    EXPECT_EQ(read_file(dir.file("out.bin")), to_bytes(kPrevious));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.bin"}));
}

// Every call stopped at the first report of each of its phases returns
// QV_ERROR_CANCELLED and leaves every output as it was, with nothing beside
// it: create (with and without gzip), the file apply and the buffer apply.
TEST(LibraryCancel, EveryCallStoppedAtEachPhaseLeavesNothing) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 77, .old_size = 400000});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  const Bytes patch = created_patch(dir, create_options(1, 0));
  write_file(dir.file("p"), patch);
  write_file(dir.file("out"), std::string(kPrevious));
  const std::vector<std::string> entries = dir.entries();
  struct Stop {
    int phase;
    int seen = 0;
  };
  auto options_stopping = [](Stop& stop, int gzip) {
    qv_options options = create_options(1, gzip);
    options.user = &stop;
    options.progress = [](void* user, int phase, unsigned long long, unsigned long long) {
      Stop& at = *static_cast<Stop*>(user);
      if (phase != at.phase) return 0;
      ++at.seen;
      return 1;
    };
    return options;
  };
  for (int gzip : {0, 1}) {
    for (int phase : {QV_PHASE_INDEX, QV_PHASE_MATCH, QV_PHASE_CHECK, QV_PHASE_SAVE}) {
      SCOPED_TRACE("create, gzip " + std::to_string(gzip) + ", phase " + std::to_string(phase));
      Stop stop{phase};
      const qv_options options = options_stopping(stop, gzip);
      qv_error err;
      EXPECT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("out").c_str(),
                               &options, &err),
                QV_ERROR_CANCELLED);
      EXPECT_EQ(stop.seen, 1);
      EXPECT_EQ(read_file(dir.file("out")), to_bytes(kPrevious));
      EXPECT_EQ(dir.entries(), entries);
    }
  }
  for (int phase : {QV_PHASE_APPLY, QV_PHASE_SAVE}) {
    SCOPED_TRACE("apply, phase " + std::to_string(phase));
    Stop stop{phase};
    const qv_options options = options_stopping(stop, 0);
    qv_error err;
    EXPECT_EQ(
        qv_apply_file(dir.file("old.bin").c_str(), dir.file("p").c_str(), dir.file("out").c_str(), &options, &err),
        QV_ERROR_CANCELLED);
    EXPECT_EQ(stop.seen, 1);
    EXPECT_EQ(read_file(dir.file("out")), to_bytes(kPrevious));
    EXPECT_EQ(dir.entries(), entries);
    Stop in_memory{phase};
    const qv_options buffer_options = options_stopping(in_memory, 0);
    void* data = reinterpret_cast<void*>(1);
    size_t size = 1;
    EXPECT_EQ(qv_apply_buffer(pair.old_bytes.data(), pair.old_bytes.size(), patch.data(), patch.size(), &data, &size,
                              &buffer_options, &err),
              QV_ERROR_CANCELLED);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(in_memory.seen, 1);
  }
}

// Appliers on different files at once rebuild what each rebuilds alone.
TEST(StreamedApply, AppliersOnThreadsAtOnceRebuildWhatEachDoesAlone) {
  constexpr int kJobs = 6;
  TempDir dir;
  std::vector<testing::EditedPair> pairs;
  std::vector<Bytes> patches;
  for (int job = 0; job < kJobs; ++job) {
    pairs.push_back(testing::edited_pair({.seed = static_cast<std::uint32_t>(80 + job), .old_size = 200000}));
    write_file(dir.file("old.bin"), pairs.back().old_bytes);
    write_file(dir.file("new.bin"), pairs.back().new_bytes);
    patches.push_back(created_patch(dir, create_options(job % 2, job % 3 == 0 ? 1 : 0)));
    write_file(dir.file("job" + std::to_string(job) + ".old"), pairs.back().old_bytes);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int job = 0; job < kJobs; ++job) {
    threads.emplace_back([&, job] {
      const std::string prefix = dir.file("job" + std::to_string(job));
      for (int round = 0; round < 3; ++round) {
        const NewTaken taken = round % 2 == 0 ? NewTaken::path : NewTaken::writer;
        const Outcome outcome = stream_apply(prefix + ".old", patches[static_cast<std::size_t>(job)], prefix + ".out",
                                             1000 + static_cast<std::size_t>(round), OldGiven::path, taken);
        if (outcome.code != QV_OK || outcome.result != pairs[static_cast<std::size_t>(job)].new_bytes) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// The version in the header and in the library agree; every code has a
// fixed text of its own.
TEST(LibraryVersion, TheNumbersAgreeAndEveryCodeHasItsText) {
  EXPECT_EQ(qv_version_number(), static_cast<unsigned>(QV_VERSION_NUMBER));
  EXPECT_EQ(std::string(qv_version()), std::to_string(QV_VERSION_MAJOR) + "." + std::to_string(QV_VERSION_MINOR) + "." +
                                           std::to_string(QV_VERSION_PATCH));
  std::set<std::string> texts;
  for (int code = QV_OK; code <= QV_ALREADY_UP_TO_DATE; ++code) {
    const char* text = qv_strerror(code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(qv_strerror(code), text) << "the same static string every time";
    EXPECT_TRUE(texts.insert(text).second) << text;
  }
  EXPECT_STREQ(qv_strerror(QV_ALREADY_UP_TO_DATE + 1), "unknown error code");
  EXPECT_STREQ(qv_strerror(-1), "unknown error code");
}

// The library reads what the caller's size covers: options from a newer
// header are taken when what this library does not know is left at its
// default, and refused when it was set; options never filled are refused.
TEST(LibraryOptions, AreReadAsFarAsTheirSizeSays) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 78, .old_size = 20000});
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  struct Newer {
    qv_options known;
    int added_later;
  } newer;
  std::memset(&newer, 0xA5, sizeof newer);
  qv_options_init_size(&newer.known, sizeof newer);
  EXPECT_EQ(newer.known.size, sizeof newer);
  EXPECT_EQ(newer.added_later, 0);
  EXPECT_EQ(newer.known.checksum, 1);
  newer.known.checksum = 0;
  qv_error err;
  auto create = [&](const qv_options* options) {
    return qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("p").c_str(), options,
                          &err);
  };
  ASSERT_EQ(create(&newer.known), QV_OK) << err.message;
  const Bytes without_checksums = read_file(dir.file("p"));
  const qv_options plain = create_options(0, 0);
  ASSERT_EQ(create(&plain), QV_OK);
  EXPECT_EQ(read_file(dir.file("p")), without_checksums);

  newer.added_later = 1;
  EXPECT_EQ(create(&newer.known), QV_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(err.message).find("does not know"), std::string::npos) << err.message;
  qv_options unfilled;
  std::memset(&unfilled, 0, sizeof unfilled);
  EXPECT_EQ(create(&unfilled), QV_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(err.message).find("qv_options_init"), std::string::npos) << err.message;
}

}  // namespace
}  // namespace quorvanta
