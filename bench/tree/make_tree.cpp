// Writes a synthetic game-like release: an old tree of assets and a new one
// in which some assets moved, some were edited, some both, some went and a
// few were added. The same bytes for the same arguments on every machine
// (a fixed generator, no standard random engine).
//
//   make_tree SIZE_MB SEED OLD_DIR NEW_DIR
//
// About SIZE_MB megabytes (10^6 bytes) in the old tree, in files of three
// sizes: scripts and configuration (4 to 64 KB), textures and sounds (256 KB
// to 4 MB) and packed levels (16 to 96 MB), each about a third of the bytes.
// Content compresses about 2:1 (half of each 4 KiB block repeats an earlier
// block with a few bytes changed), like assets that are partly compressed
// already. In the new tree: 70 % of the files are unchanged, 10 % moved to
// another folder, 12 % edited (a replaced, inserted or deleted run every
// 1 MB on average), 3 % moved and edited, 5 % deleted; new files add 3 %.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
};

Bytes content(std::size_t size, SplitMix& random) {
  Bytes bytes(size);
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < size; at += kBlock) {
    const std::size_t length = size - at < kBlock ? size - at : kBlock;
    if (at >= kBlock && random.below(2) == 0) {
      const std::size_t from = random.below(at / kBlock) * kBlock;
      for (std::size_t i = 0; i < length; ++i) bytes[at + i] = bytes[from + i];
      for (int change = 0; change < 8; ++change) bytes[at + random.below(length)] = static_cast<unsigned char>(random.next());
    } else {
      for (std::size_t i = 0; i < length; i += 8) {
        const std::uint64_t word = random.next();
        for (std::size_t k = 0; k < 8 && i + k < length; ++k) bytes[at + i + k] = static_cast<unsigned char>(word >> (8 * k));
      }
    }
  }
  return bytes;
}

Bytes edited(const Bytes& old, SplitMix& random) {
  Bytes bytes;
  bytes.reserve(old.size() + old.size() / 64);
  std::size_t at = 0;
  while (at < old.size()) {
    const std::size_t step = 1 + random.below(old.size() < 2000000 ? old.size() : 2000000);
    const std::size_t keep = old.size() - at < step ? old.size() - at : step;
    bytes.insert(bytes.end(), old.begin() + static_cast<std::ptrdiff_t>(at), old.begin() + static_cast<std::ptrdiff_t>(at + keep));
    at += keep;
    if (at >= old.size()) break;
    const std::size_t run = 1 + random.below(4096);
    switch (random.below(3)) {
      case 0:  // replaced
        for (std::size_t i = 0; i < run; ++i) bytes.push_back(static_cast<unsigned char>(random.next()));
        at += run < old.size() - at ? run : old.size() - at;
        break;
      case 1:  // inserted
        for (std::size_t i = 0; i < run; ++i) bytes.push_back(static_cast<unsigned char>(random.next()));
        break;
      default:  // deleted
        at += run < old.size() - at ? run : old.size() - at;
    }
  }
  return bytes;
}

void make_folders(const std::string& path) {
  for (std::size_t at = 1; at < path.size(); ++at) {
    if (path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

void write(const std::string& path, const Bytes& bytes) {
  make_folders(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "make_tree: can't write %s\n", path.c_str());
    std::exit(1);
  }
}

const char* const kFolders[] = {"scripts", "config", "textures/world", "textures/ui", "audio/music", "audio/fx",
                                "levels", "levels/dlc"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_tree SIZE_MB SEED OLD_DIR NEW_DIR\n");
    return 2;
  }
  const std::uint64_t total = std::strtoull(argv[1], nullptr, 10) * 1000000ull;
  SplitMix random{std::strtoull(argv[2], nullptr, 10)};
  const std::string old_dir = argv[3];
  const std::string new_dir = argv[4];
  std::uint64_t made = 0;
  std::uint64_t added = 0;
  for (std::size_t index = 0; made < total; ++index) {
    // A third of the bytes in each size class.
    const std::uint64_t kind = random.below(10000);
    std::size_t size = 0;
    std::size_t folder = 0;
    if (kind < 9835) {
      size = 4000 + random.below(60000);
      folder = random.below(2);
    } else if (kind < 9994) {
      size = 256000 + random.below(3750000);
      folder = 2 + random.below(4);
    } else {
      size = 16000000 + random.below(80000000);
      folder = 6 + random.below(2);
    }
    const Bytes bytes = content(size, random);
    const std::string name = std::string(kFolders[folder]) + "/asset-" + std::to_string(index) + ".bin";
    write(old_dir + "/" + name, bytes);
    made += size;
    const std::uint64_t fate = random.below(100);
    const std::string moved = std::string(kFolders[random.below(8)]) + "/moved/asset-" + std::to_string(index) + ".bin";
    if (fate < 70) {
      write(new_dir + "/" + name, bytes);
    } else if (fate < 80) {
      write(new_dir + "/" + moved, bytes);
    } else if (fate < 92) {
      write(new_dir + "/" + name, edited(bytes, random));
    } else if (fate < 95) {
      write(new_dir + "/" + moved, edited(bytes, random));
    }  // else deleted
    while (added * 100 < made * 3) {
      const std::size_t extra = 4000 + random.below(kind < 9994 ? 2000000 : 8000000);
      write(new_dir + "/added/new-" + std::to_string(index) + "-" + std::to_string(added) + ".bin", content(extra, random));
      added += extra;
    }
  }
  return 0;
}
