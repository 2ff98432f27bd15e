// SHA-256, the strong hash of files and trees (libcrypto's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::tree {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t length);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // The digest of everything given; the hash starts again afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256_of(const void* data, std::size_t length);

// 64 lower-case hex digits.
std::string digest_hex(const Digest& digest);
// The digest `hex` spells, or nullopt when it is not 64 hex digits.
std::optional<Digest> digest_parse(std::string_view hex);

// A file's tag: the first 64 bits of its digest. Enough to tell which file
// of a tree was changed (the chance that a change keeps the tag is one in
// 2^64); what a file must be is checked with whole digests (tree_manifest.h).
using FileTag = std::uint64_t;

FileTag tag_of(const Digest& digest);
// 16 lower-case hex digits.
std::string tag_hex(FileTag tag);
// The tag `hex` spells, or nullopt when it is not 16 hex digits.
std::optional<FileTag> tag_parse(std::string_view hex);

}  // namespace quorvanta::tree
