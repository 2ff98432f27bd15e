// The bundle container: a pax tar compressed as one zstd frame.
//
// An ordinary tool lists it (`tar --zstd -tvf BUNDLE`, or `zstd -dc BUNDLE |
// tar -tv`); this program reads and writes it as a stream with libarchive,
// never with an extractor, so a bundle can come from a pipe and no name in
// it is ever used as a path. The members, in this order and no others:
//
//   quorvanta-tree   "quorvanta tree bundle\nversion 1\n": what the file is
//   manifest.json    the manifest (tree_manifest.h), at most 64 MiB
//   data/NNNNNN      the data of manifest entry NNNNNN (six digits or more),
//                    for every entry that has data, in manifest order, each
//                    exactly as long as the manifest says
//
// Every member is a regular file with mode 644, owner 0, time 0 (so the
// same bundle comes out of the same trees, byte for byte). The zstd frame
// (level 19, long-distance matching, a window of 128 MiB) records its
// content size nowhere but checksums its content; a reader refuses a window
// larger than that, anything after the frame, and more bytes than the
// members the manifest declares can take (a decompression bomb).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_stream.h"

namespace quorvanta::tree {

inline constexpr const char* kFormatMember = "quorvanta-tree";
inline constexpr const char* kManifestMember = "manifest.json";
inline constexpr std::string_view kFormatText = "quorvanta tree bundle\nversion 1\n";
inline constexpr std::uint64_t kLargestManifest = 64u << 20;

class BundleWriter {
 public:
  // Writes into `out` (appends; the caller commits). `threads` share the
  // compression; the bytes are the same for every number.
  BundleWriter(ByteSink& out, std::uint32_t threads);
  ~BundleWriter();
  BundleWriter(const BundleWriter&) = delete;
  BundleWriter& operator=(const BundleWriter&) = delete;

  // A member of `size` bytes, whose bytes follow through `write`.
  void begin_member(const std::string& name, std::uint64_t size);
  void write(const void* data, std::size_t length);
  void add_member(const std::string& name, std::string_view data) {
    begin_member(name, data.size());
    write(data.data(), data.size());
  }
  // Ends the tar and the frame.
  void finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Where a bundle's bytes come from: a file, standard input, memory.
class BundleInput {
 public:
  virtual ~BundleInput() = default;
  // Up to `length` bytes; 0 at the end. Throws Error(cant_read) on failure.
  virtual std::size_t read(void* buffer, std::size_t length) = 0;
};

class FdBundleInput final : public BundleInput {
 public:
  FdBundleInput(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
  std::size_t read(void* buffer, std::size_t length) override;

 private:
  int fd_;
  std::string shown_;
};

class MemoryBundleInput final : public BundleInput {
 public:
  explicit MemoryBundleInput(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(void* buffer, std::size_t length) override;

 private:
  std::string_view bytes_;
};

class BundleReader {
 public:
  // Reads the format member and the manifest's text. Throws
  // Error(not_a_patch) for something that is not a bundle and
  // Error(damaged) for one cut short or damaged, naming `shown`.
  BundleReader(BundleInput& input, std::string shown);
  ~BundleReader();
  BundleReader(const BundleReader&) = delete;
  BundleReader& operator=(const BundleReader&) = delete;

  const std::string& manifest_text() const { return manifest_text_; }
  const std::string& shown() const { return shown_; }

  // From here on at most `bytes` more may come out of the frame (the
  // members the manifest declares, with their headers).
  void limit_rest(std::uint64_t bytes);

  // The next member, which must be `name` with `size` bytes; refused as
  // damaged (a member the manifest does not name, a size that disagrees, a
  // hard link, a device) otherwise.
  void expect_member(const std::string& name, std::uint64_t size);
  // Up to `length` bytes of the member; fewer only at its end.
  std::size_t read(void* buffer, std::size_t length);
  // Reads exactly the member's `size` bytes into a string.
  std::string read_member(std::uint64_t size);
  // The end: no further member, and the frame whole, checksum and all.
  void expect_end();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string shown_;
  std::string manifest_text_;
};

// What the header of member data costs in the tar at most, for limits.
std::uint64_t bundle_member_allowance(std::uint64_t size);

}  // namespace quorvanta::tree
