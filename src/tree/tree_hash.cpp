/*
 * Computes SHA-256 through OpenSSL and converts digests and tags to and from hex. Data goes in
 * through update in any number of pieces; finish returns the digest and starts the context afresh
 * for the next message. A tag is a digest's first eight bytes as a big-endian number, and its text
 * functions reuse those for digests.
 */
#include "tree/tree_hash.h"

#include <openssl/evp.h>

#include <new>

namespace quorvanta::tree {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Also runs when the constructor throws, because state_ is complete by then; freeing a null
  // context does nothing.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
// A moved-from object has no state and must not be updated or finished until another is assigned
// to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t length) {
  if (length != 0) EVP_DigestUpdate(state_->context, data, length);
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return digest;
}

Digest sha256_of(const void* data, std::size_t length) {
  Sha256 hash;
  hash.update(data, length);
  return hash.finish();
}

std::string digest_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::optional<Digest> digest_parse(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest digest{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    // Upper-case digits are refused, so a digest has exactly one accepted spelling.
    int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return std::nullopt;
    // Even positions hold the high half: "a3" gives 10 << 4 = 160, then 160 | 3 = 163.
    digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] | (i % 2 == 0 ? value << 4 : value));
  }
  return digest;
}

FileTag tag_of(const Digest& digest) {
  FileTag tag = 0;
  for (std::size_t i = 0; i < 8; ++i) tag = tag << 8 | digest[i];
  return tag;
}

std::string tag_hex(FileTag tag) {
  Digest digest{};
  for (std::size_t i = 0; i < 8; ++i) digest[i] = static_cast<std::uint8_t>(tag >> (56 - 8 * i));
  return digest_hex(digest).substr(0, 16);
}

std::optional<FileTag> tag_parse(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  // The zeros only reach the required 64 digits; tag_of never reads the bytes they fill.
  std::optional<Digest> digest = digest_parse(std::string(hex) + std::string(48, '0'));
  if (!digest) return std::nullopt;
  return tag_of(*digest);
}

}  // namespace quorvanta::tree
