#include "patch_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/file.h"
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

Bytes patch_of(const Bytes& records, const std::string& text) {
  char field[16];
  std::snprintf(field, sizeof field, "%-5zu", text.size());
  return join(join(records, to_bytes(text)), to_bytes(field));
}

Bytes trailer_of(std::string old_name, std::string new_name, std::int32_t old_size,
                 const std::string& optional_fields) {
  TempDir dir;
  File out = File::create_output(dir.file("trailer"));
  write_trailer(out, old_name, new_name, old_size, optional_fields);
  out.commit();
  return read_file(dir.file("trailer"));
}

Bytes number_of(std::uint32_t value, unsigned width) {
  Bytes bytes;
  for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return bytes;
}

Bytes pattern(std::size_t size, unsigned salt) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + i / 253 + salt);
  return bytes;
}

std::string not_a_patch_message(const std::string& path) {
  return "\"" + path + "\" is not a valid Quorvanta file.\n";
}

std::string record_cut_message(const std::string& path) {
  return "\"" + path +
         "\" is damaged or incomplete: its last record is cut off by the end of the records. Nothing was saved.\n";
}

std::string copy_outside_message(const std::string& path) {
  return "\"" + path +
         "\" is damaged or was made from a different old file: it copies bytes from past the old file's end. "
         "Nothing was saved.\n";
}

std::string unreadable_message(const std::string& path) {
  return "Can't read \"" + path + "\": it ended early or a read failed. Nothing was saved.\n";
}

ApplyOutcome ApplyBench::run(const Bytes& patch, const Bytes& old_file) {
  const std::string new_path = dir_.file("new.bin");
  write_file(patch_path(), patch);
  write_file(dir_.file("old.bin"), old_file);
  write_file(new_path, kBefore);

  ApplyOutcome outcome;
  FakeConsole fake;
  PatchJob job;
  job.patch_path = patch_path();
  job.old_path = dir_.file("old.bin");
  job.new_path = new_path;
  job.patch_file = File::open_input(job.patch_path);
  try {
    read_trailer(job);
    outcome.records_end = job.records_end;
    job.old_file = File::open_input(job.old_path);
    job.new_file = File::create_output(job.new_path);
    apply_patch(job);
    outcome.applied = true;
  } catch (const ProcessEnded& end) {
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(read_file(new_path), kBefore) << "a refused patch changed the new path";
  }
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"new.bin", "old.bin", "patch.qv"}));
  outcome.new_file = read_file(new_path);
  outcome.transcript = fake.transcript();
  if (!fake.messages().empty()) outcome.last_message = fake.messages().back();
  return outcome;
}

}  // namespace quorvanta::testing
