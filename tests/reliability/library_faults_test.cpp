// The C library's create and apply with a fault injected at every file
// operation, as `quorvanta`'s: each failed call returns the right code and
// a message, leaves the output's path as it was and no temporary file.
#include <gtest/gtest.h>

#include <algorithm>

#include "fault_harness.h"
#include "quorvanta.h"
#include "support/edited_pair.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::CallEnding;
using testing::FaultScenario;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Built on the first call and kept, so the files written to disk, the patch and the bytes compared
// at the end all come from one pair.
const testing::EditedPair& the_pair() {
  static const testing::EditedPair pair = testing::edited_pair({.seed = 31,
                                                                .old_size = 44 * 1024 + 7,
                                                                .common_every = 6,
                                                                .common_value = 3,
                                                                .style = testing::EditStyle::scattered,
                                                                .longest_edit = 600,
                                                                .edits = 6});
  return pair;
}

// The message is read only when the code is a failure; a success carries an empty string, whatever
// the error struct holds.
CallEnding ending(int code, const qv_error& err) { return {code, code == QV_OK ? std::string() : err.message}; }

// The checksummed patch of the pair, made once by the library.
const Bytes& the_patch() {
  // The lambda runs on the first call only and reads the patch back before its folder goes out of
  // scope. For an apply case prepare already asks for the patch, so a later call finds it made and
  // adds no file operations of a create.
  static const Bytes patch = [] {
    TempDir dir;
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("new.bin"), the_pair().new_bytes);
    qv_error err;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // returns Bytes.
    EXPECT_EQ(
        qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("p").c_str(), nullptr, &err),
        QV_OK)
        << err.message;
    return read_file(dir.file("p"));
  }();
  return patch;
}

// Judges a patch by what it rebuilds, since its own bytes may differ with the options. It works
// from the pair in memory, not from files the call has touched; a patch that fails to apply counts
// as wrong.
bool rebuilds_the_new_file(const Bytes& patch) {
  void* data = nullptr;
  size_t size = 0;
  qv_error err;
  if (qv_apply_buffer(the_pair().old_bytes.data(), the_pair().old_bytes.size(), patch.data(), patch.size(), &data,
                      &size, nullptr, &err) != QV_OK) {
    return false;
  }
  const bool right =
      Bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size) == the_pair().new_bytes;
  qv_free(data);
  return right;
}

// A failed write of the output can only be a failure to write; a failed
// read, a failure to read.
int code_for(FileOp op) { return op == FileOp::read ? QV_ERROR_CANT_READ : QV_ERROR_CANT_WRITE; }

// qv_applier with the old file and the new file by path, fed the patch in
// pieces: the streaming apply's file operations are the file apply's.
int stream_apply(const std::string& old_path, const Bytes& patch, const std::string& new_path, qv_error& err) {
  qv_applier* applier = nullptr;
  int code = qv_applier_new(nullptr, &applier, &err);
  // Each step runs only while the code is still QV_OK, so the first failure decides both the code
  // returned and the text in err, and every path still reaches the one free at the end.
  if (code == QV_OK) code = qv_applier_old_file(applier, old_path.c_str(), &err);
  if (code == QV_OK) code = qv_applier_new_file(applier, new_path.c_str(), &err);
  // A patch of 10000 bytes goes in as 4096, 4096 and 1808; the min keeps the last piece inside the
  // buffer.
  for (std::size_t at = 0; code == QV_OK && at < patch.size(); at += 4096) {
    code = qv_applier_feed(applier, patch.data() + at, std::min<std::size_t>(4096, patch.size() - at), &err);
  }
  if (code == QV_OK) code = qv_applier_finish(applier, &err);
  qv_applier_free(applier);
  return code;
}

// A streamed case must set apply too: call looks at streamed first, but prepare and
// output_is_right look only at apply. Streaming passes no qv_options, so checksum, verify and gzip
// have no effect there.
struct LibraryCase {
  const char* name;
  bool apply;
  bool streamed = false;
  int checksum = 1;
  int verify = 1;
  int gzip = 0;
  const char* output;
  bool exists;
};

// GoogleTest finds this through the namespace of its argument; without it a failing case would be
// shown as raw bytes.
void PrintTo(const LibraryCase& c, std::ostream* out) { *out << c.name; }

FaultScenario library_scenario(const LibraryCase& c) {
  FaultScenario scenario;
  scenario.name = std::string("libquorvanta ") + c.name;
  scenario.output_name = c.output;
  scenario.output_path_free = !c.exists;
  // The lambdas capture the case by value, so the scenario stays usable after the reference passed
  // in is gone.
  scenario.prepare = [c](const TempDir& dir) {
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("new.bin"), the_pair().new_bytes);
    if (c.apply) write_file(dir.file("given.patch"), the_patch());
  };
  scenario.call = [c](const TempDir& dir) {
    qv_options options;
    // Filled in first, so that a field this case does not set holds what the library puts there.
    qv_options_init(&options);
    options.checksum = c.checksum;
    options.verify = c.verify;
    options.gzip = c.gzip;
    qv_error err;
    const std::string old_path = dir.file("old.bin");
    const std::string output = dir.file(c.output);
    int code = QV_OK;
    if (c.streamed) code = stream_apply(old_path, the_patch(), output, err);
    else if (c.apply)
      code = qv_apply_file(old_path.c_str(), dir.file("given.patch").c_str(), output.c_str(), &options, &err);
    else code = qv_create_file(old_path.c_str(), dir.file("new.bin").c_str(), output.c_str(), &options, &err);
    return ending(code, err);
  };
  scenario.failure_code = code_for;
  scenario.output_is_right = [c](const TempDir& dir) {
    // In the in-place cases this reads old.bin, so the comparison needs the bytes held in memory.
    const Bytes output = read_file(dir.file(c.output));
    return c.apply ? output == the_pair().new_bytes : rebuilds_the_new_file(output);
  };
  return scenario;
}

class LibraryFaults : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryFaults, EveryFailedFileOperationReturnsItsCodeAndChangesNothing) {
  testing::run_with_every_fault(library_scenario(GetParam()));
}

// The last argument turns each case's name into its test's name, so names must be unique and hold
// only letters, digits and underscores. Designated initializers have to follow the order of the
// fields.
INSTANTIATE_TEST_SUITE_P(
    Calls, LibraryFaults,
    ::testing::Values(
        LibraryCase{.name = "CreateToANewPath", .apply = false, .output = "out.patch", .exists = false},
        LibraryCase{.name = "CreateOverAnExistingFile", .apply = false, .output = "out.patch", .exists = true},
        LibraryCase{
            .name = "CreateWithoutChecksums", .apply = false, .checksum = 0, .output = "out.patch", .exists = true},
        LibraryCase{.name = "CreateCompressed", .apply = false, .gzip = 1, .output = "out.patch", .exists = true},
        LibraryCase{
            .name = "CreateWithoutVerifying", .apply = false, .verify = 0, .output = "out.patch", .exists = true},
        LibraryCase{.name = "ApplyToANewPath", .apply = true, .output = "rebuilt.bin", .exists = false},
        LibraryCase{.name = "ApplyOverAnExistingFile", .apply = true, .output = "rebuilt.bin", .exists = true},
        LibraryCase{.name = "ApplyInPlace", .apply = true, .output = "old.bin", .exists = true},
        LibraryCase{
            .name = "StreamToANewPath", .apply = true, .streamed = true, .output = "rebuilt.bin", .exists = false},
        LibraryCase{.name = "StreamInPlace", .apply = true, .streamed = true, .output = "old.bin", .exists = true}),
    [](const ::testing::TestParamInfo<LibraryCase>& call) { return std::string(call.param.name); });

}  // namespace
}  // namespace quorvanta
