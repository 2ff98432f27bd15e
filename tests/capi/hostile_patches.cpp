/*
 * Builds a fixed list of broken or oversized patches, byte by byte, for an old file of 70000
 * bytes. Most entries join raw flag bytes with little-endian numbers and then get a well-formed
 * trailer, so that only the records or the recorded size are at fault. The last three bypass the
 * trailer helper, because there the trailer itself lies or is absent.
 */
#include "hostile_patches.h"

namespace quorvanta::testing {
namespace {

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

Bytes with_trailer(const Bytes& records, const std::string& old_size) {
  std::string text = "Quorvanta|old.bin|new.bin|" + old_size + "|";
  std::string length = std::to_string(text.size());
  // The length counts the text before it and is padded with spaces to five characters. With an old
  // size of "70000" the text has 32 characters, so the trailer ends in "32   " and takes 37 bytes.
  length.resize(5, ' ');
  return joined({records, to_bytes(text + length)});
}

Bytes little_endian(std::uint32_t value, unsigned width) {
  Bytes bytes;
  // The cast keeps the low 8 bits of each shift: 70000 is 0x11170, so width 4 gives 70 11 01 00. A
  // width above 4 would shift a 32-bit value too far, which is undefined.
  for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return bytes;
}

std::vector<CraftedPatch> hostile_patches() {
  const std::string old_size = "70000";
  // Copy records (flags, 4-byte offset, 4-byte length) of the whole old
  // file: 31000 of them claim 2.17 GB from a 280 KB patch.
  Bytes many_copies;
  // 30679 copies of 70000 bytes already pass 2 GiB (2147483648), so 31000 leave a small margin.
  for (int i = 0; i < 31000; ++i) {
    many_copies = joined({many_copies, Bytes{0x01}, little_endian(0, 4), little_endian(70000, 4)});
  }
  return {
      {"copy past the old file's end",
       with_trailer(joined({Bytes{0x01}, little_endian(69990, 4), little_endian(100, 4)}), old_size)},
      {"copy length near 4 GiB",
       with_trailer(joined({Bytes{0x01 | 0x02, 0x00}, little_endian(0xFFFFFFF0u, 4)}), old_size)},
      {"literal length near 4 GiB",
       with_trailer(joined({Bytes{0x00}, little_endian(0xFFFFFFF0u, 4), to_bytes("ab")}), old_size)},
      {"literal running into the trailer", with_trailer(joined({Bytes{0x02, 48}, to_bytes("abc")}), old_size)},
      {"a flags byte alone", with_trailer(Bytes{0x01}, old_size)},
      {"copies that rebuild 2 GiB or more", with_trailer(many_copies, old_size)},
      {"old size past 32 bits", with_trailer(joined({Bytes{0x00}, little_endian(0, 4)}), "99999999999")},
      {"trailer length beyond the file", to_bytes("Quorvanta|a|b|1|99999")},
      {"trailer length negative", to_bytes("Quorvanta|a|b|1|-12  ")},
      {"nothing at all", Bytes{}},
  };
}

}  // namespace quorvanta::testing
