/*
 * Builds patch bytes in memory and drives the apply engine over real files, turning each run into
 * a value that can be compared. ApplyBench::run writes the patch and the old file once, then calls
 * apply_files in four memory modes and expects equal outcomes. apply_files reads the trailer
 * first, since the replay needs it, and commits the output last, so an Error on the way leaves the
 * new path alone. The three message functions give the exact text a refused run should end with.
 */
#include "patch_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/error.h"
#include "common/file_source.h"
#include "common/memory_rule.h"
#include "common/output_file.h"
#include "driver/failure_text.h"
#include "driver/trailer_lines.h"
#include "frontend/console.h"
#include "patchfile/patch_applier.h"
#include "patchfile/record_io.h"
#include "patchfile/trailer_reader.h"
#include "support/fake_console.h"

namespace quorvanta::testing {

const Bytes ApplyBench::kBefore = to_bytes("the file that was here before");

Bytes join(Bytes front, const Bytes& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// The length field is left-aligned and padded with spaces to five characters, so a 36-byte text
// gets "36" and three spaces. The text is not checked, which lets tests build malformed trailers
// too.
Bytes patch_of(const Bytes& records, const std::string& text) {
  char field[16];
  std::snprintf(field, sizeof field, "%-5zu", text.size());
  return join(join(records, to_bytes(text)), to_bytes(field));
}

Bytes trailer_of(std::string old_name, std::string new_name, std::int32_t old_size,
                 const std::string& optional_fields) {
  MemorySink out;
  write_trailer(out, old_name, new_name, old_size, optional_fields);
  return to_bytes(out.bytes());
}

// Low byte first: 300 in two bytes gives 2C 01. The width must not exceed 4, as shifting a 32-bit
// value by 32 is undefined.
Bytes number_of(std::uint32_t value, unsigned width) {
  Bytes bytes;
  for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return bytes;
}

// The i / 253 term breaks the 256-byte period that i * 13 alone would have: with salt 0, byte 0 is
// 0 but byte 256 is 1.
Bytes pattern(std::size_t size, unsigned salt) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + i / 253 + salt);
  return bytes;
}

std::string not_a_patch_message(const std::string& path) { return "\"" + path + "\" is not a valid Quorvanta file.\n"; }

std::string record_cut_message(const std::string& path) {
  return "\"" + path +
         "\" is damaged or incomplete: its last record is cut off by the end of the records. Nothing was saved.\n";
}

std::string copy_outside_message(const std::string& path) {
  return "\"" + path +
         "\" is damaged or was made from a different old file: it copies bytes from past the old file's end. "
         "Nothing was saved.\n";
}

namespace {

bool no_room(std::size_t) { return false; }

}  // namespace

ApplyOutcome apply_files(const std::string& patch_path, const std::string& old_path, const std::string& new_path,
                         OldFileMemory memory) {
  ApplyOutcome outcome;
  FakeConsole fake;
  std::optional<ScopedTrialAllocation> streamed;
  // Held in an optional outside the try block, so the refusal of trial allocations lasts through
  // the whole replay in this mode and is absent in the others.
  if (memory == OldFileMemory::streamed) streamed.emplace(no_room);
  try {
    const bool whole = memory == OldFileMemory::mapped || memory == OldFileMemory::placed;
    const FileAccess access = whole ? FileAccess::whole : FileAccess::on_demand;
    std::unique_ptr<FileSource> patch =
        FileSource::open(patch_path, memory == OldFileMemory::streamed ? FileAccess::on_demand : FileAccess::whole);
    if (patch == nullptr) throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, patch_path);
    Trailer trailer = show_trailer(*patch);
    // Stored before the old file is opened, so a run refused later still reports it; a refused
    // trailer leaves it 0.
    outcome.records_end = trailer.records_end;
    std::unique_ptr<FileSource> old_file = FileSource::open(old_path, access);
    std::unique_ptr<OutputFile> output = OutputFile::create(new_path);
    if (old_file == nullptr || output == nullptr) throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, old_path);
    // A patch that cannot be placed falls back to the in-order replay, so the placed mode still
    // ends with a comparable outcome.
    if (memory == OldFileMemory::placed && patch_can_place(*old_file, *patch)) {
      patch_place(*old_file, *patch, trailer, *output, 3);
    } else {
      patch_apply(*old_file, *patch, trailer, *output);
    }
    old_file.reset();
    output->commit();
    outcome.applied = true;
  } catch (const Error& error) {
    report_text(failure_text(error));
  }
  // Taken after the catch, so a failure's text is part of the transcript.
  outcome.transcript = fake.transcript();
  if (!fake.messages().empty()) outcome.last_message = fake.messages().back();
  return outcome;
}

ApplyOutcome ApplyBench::run(const Bytes& patch, const Bytes& old_file) {
  const std::string new_path = dir_.file("new.bin");
  write_file(patch_path(), patch);
  write_file(dir_.file("old.bin"), old_file);
  ApplyOutcome outcomes[4];
  for (OldFileMemory memory :
       {OldFileMemory::mapped, OldFileMemory::held, OldFileMemory::streamed, OldFileMemory::placed}) {
    // Put back before each pass; otherwise the file saved by one mode could hide that the next
    // saved nothing.
    write_file(new_path, kBefore);
    ApplyOutcome& outcome = outcomes[static_cast<int>(memory)];
    outcome = apply_files(patch_path(), dir_.file("old.bin"), new_path, memory);
    if (!outcome.applied) {
      EXPECT_EQ(read_file(new_path), kBefore) << "a refused patch changed the new path";
    }
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"new.bin", "old.bin", "patch.qv"}));
    outcome.new_file = read_file(new_path);
  }
  // Compares every member of the outcome, the transcript and the new file's bytes included, with
  // the mapped run as the reference.
  EXPECT_EQ(outcomes[1], outcomes[0]) << "the old file held ends otherwise than mapped";
  EXPECT_EQ(outcomes[2], outcomes[0]) << "the old file streamed ends otherwise than mapped";
  EXPECT_EQ(outcomes[3], outcomes[0]) << "the records placed end otherwise than replayed in order";
  return outcomes[0];
}

}  // namespace quorvanta::testing
