// Writes one synthetic old/new pair for the benchmark, the same bytes for the
// same arguments on every machine (a fixed generator, no std::random engine
// whose distributions differ between standard libraries).
//
//   bench_make_pair KIND SIZE SEED OLD NEW
//
// KIND: edits      random old file; the new file is it with an edit every
//                  64 KiB on average (a replaced run, an inserted run, a
//                  deleted run or a block copied from elsewhere)
//       shuffled   random old file cut into 64 KiB blocks; the new file is
//                  the same blocks in another order, every eighth one changed
//       unrelated  two independent random files: nothing in common
//       mostly-unrelated  random old file; the new file is random too but
//                  for one 64 KiB block in sixteen, copied from the old file
//       tail       random old file; the new file (a fifth of its size) is one
//                  57-byte unit repeated: the old file's last 8 bytes, 8 zero
//                  bytes, its first 40 bytes and one byte unlike its 41st, so
//                  that every unit asks for the 16 bytes at the old file's
//                  end, completed with zeros, and then for its start
//       tail-control  the same old file; the new file, of the same size as
//                  tail's, is taken from an edited copy of it: what tail
//                  should cost
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for a benchmark: below `bound`.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
};

Bytes random_bytes(SplitMix& rng, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = rng.next();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  return bytes;
}

Bytes make_edits(SplitMix& rng, const Bytes& old_bytes) {
  Bytes out;
  out.reserve(old_bytes.size() + old_bytes.size() / 16);
  std::size_t at = 0;
  while (at < old_bytes.size()) {
    std::size_t keep = std::min(old_bytes.size() - at, 1 + rng.below(128 * 1024));
    out.insert(out.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(at),
               old_bytes.begin() + static_cast<std::ptrdiff_t>(at + keep));
    at += keep;
    std::size_t length = 1 + rng.below(4096);
    switch (rng.below(4)) {
      case 0: {  // replace
        Bytes run = random_bytes(rng, length);
        out.insert(out.end(), run.begin(), run.end());
        at += length;
        break;
      }
      case 1: {  // insert
        Bytes run = random_bytes(rng, length);
        out.insert(out.end(), run.begin(), run.end());
        break;
      }
      case 2:  // delete
        at += length;
        break;
      default: {  // a block from elsewhere in the old file
        std::size_t from = rng.below(old_bytes.size());
        std::size_t n = std::min(length * 4, old_bytes.size() - from);
        out.insert(out.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   old_bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
    }
  }
  return out;
}

Bytes make_shuffled(SplitMix& rng, const Bytes& old_bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::size_t> order(old_bytes.size() / kBlock + (old_bytes.size() % kBlock != 0 ? 1 : 0));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  Bytes out;
  out.reserve(old_bytes.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    std::size_t from = order[n] * kBlock;
    std::size_t to = std::min(from + kBlock, old_bytes.size());
    std::size_t start = out.size();
    out.insert(out.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(from),
               old_bytes.begin() + static_cast<std::ptrdiff_t>(to));
    if (n % 8 == 7) {
      for (std::size_t k = 0; k < 64; ++k) out[start + rng.below(to - from)] ^= 0x5A;
    }
  }
  return out;
}

Bytes make_mostly_unrelated(SplitMix& rng, const Bytes& old_bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  Bytes out = random_bytes(rng, old_bytes.size());
  for (std::size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
    if (rng.below(16) != 0) continue;
    const std::size_t from = rng.below(old_bytes.size() - kBlock + 1);
    std::memcpy(out.data() + at, old_bytes.data() + from, kBlock);
  }
  return out;
}

Bytes make_tail(const Bytes& old_bytes) {
  Bytes unit(old_bytes.end() - 8, old_bytes.end());
  unit.insert(unit.end(), 8, 0);
  unit.insert(unit.end(), old_bytes.begin(), old_bytes.begin() + 40);
  unit.push_back(static_cast<unsigned char>(old_bytes[40] ^ 0xFF));
  Bytes out;
  const std::size_t size = old_bytes.size() / 5;
  while (out.size() < size) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(size);
  return out;
}

bool save(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s edits|shuffled|unrelated|mostly-unrelated|tail|tail-control SIZE SEED OLD NEW\n",
                 argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  std::size_t size = std::strtoull(argv[2], nullptr, 10);
  SplitMix rng{std::strtoull(argv[3], nullptr, 10)};
  Bytes old_bytes = random_bytes(rng, size);
  Bytes new_bytes;
  if (kind == "edits") new_bytes = make_edits(rng, old_bytes);
  else if (kind == "shuffled") new_bytes = make_shuffled(rng, old_bytes);
  else if (kind == "unrelated") new_bytes = random_bytes(rng, size);
  else if (kind == "mostly-unrelated" && size >= 64 * 1024) new_bytes = make_mostly_unrelated(rng, old_bytes);
  else if (kind == "tail" && size >= 64) new_bytes = make_tail(old_bytes);
  else if (kind == "tail-control") {
    new_bytes = make_edits(rng, old_bytes);
    new_bytes.resize(std::min(new_bytes.size(), size / 5));
  } else {
    std::fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[1]);
    return 2;
  }
  if (!save(argv[4], old_bytes) || !save(argv[5], new_bytes)) {
    std::fprintf(stderr, "%s: can't write the pair\n", argv[0]);
    return 1;
  }
  return 0;
}
