// The create engine's inner loops, per MiB: the block hash, the index pass
// over an old file, and the whole match search (index, load and walk) over a
// pair made by edits. Files live in a scratch folder for the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "builder/block_hash.h"
#include "builder/match_search.h"
#include "common/file_source.h"
#include "frontend/console.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMiB = 1 << 20;

class SilentConsole final : public quorvanta::Console {
 public:
  void write(std::string_view) override {}
  void progress(std::int32_t) override {}
  void pause(unsigned) override {}
  int read_char() override { return -1; }
  bool input_is_terminal() override { return false; }
  [[noreturn]] void end_process(int status) override { std::exit(status); }
};

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// The old file with an edit every 64 KiB or so: the walk then spends its
// time both in long matches and in searching between them.
Bytes edited(const Bytes& old_bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  std::size_t at = 0;
  while (at < old_bytes.size()) {
    std::size_t keep = std::min<std::size_t>(old_bytes.size() - at, 1 + random() % (128 * 1024));
    out.insert(out.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(at),
               old_bytes.begin() + static_cast<std::ptrdiff_t>(at + keep));
    at += keep + random() % 2048;
    for (std::size_t i = random() % 2048; i > 0; --i) out.push_back(static_cast<std::uint8_t>(random()));
  }
  return out;
}

struct ScratchFiles {
  ScratchFiles() {
    folder = std::filesystem::temp_directory_path() / ("quorvanta-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directory(folder);
  }
  ~ScratchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string write(const std::string& name, const Bytes& bytes) const {
    std::string path = (folder / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
    return path;
  }
  std::filesystem::path folder;
};

void BM_BlockHash(benchmark::State& state) {
  Bytes bytes = random_bytes(kMiB + quorvanta::kBlockSize, 1);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kMiB; ++i) sum ^= quorvanta::block_hash(bytes.data() + i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMiB));
}
BENCHMARK(BM_BlockHash);

// The index pass over a 10 MiB old file (stride 9, as for the corpus's
// executable), per MiB of old file.
void BM_IndexOldFile(benchmark::State& state) {
  SilentConsole silent;
  quorvanta::console_install(&silent);
  ScratchFiles scratch;
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  std::string path = scratch.write("old", random_bytes(size, 2));
  std::unique_ptr<quorvanta::FileSource> file = quorvanta::FileSource::open(path);
  for (auto _ : state) {
    quorvanta::MatchSearch search;
    quorvanta::index_old_file(search, *file, static_cast<std::uint32_t>(size));
    benchmark::DoNotOptimize(search.index.table_size);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  quorvanta::console_install(nullptr);
}
BENCHMARK(BM_IndexOldFile)->Arg(10)->Unit(benchmark::kMillisecond);

// The whole search (index pass, cache loads and the walk), per MiB of new
// file, with a consumer that only counts.
void BM_SearchMatches(benchmark::State& state) {
  SilentConsole silent;
  quorvanta::console_install(&silent);
  ScratchFiles scratch;
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  Bytes old_bytes = random_bytes(size, 3);
  Bytes new_bytes = edited(old_bytes, 4);
  std::string old_path = scratch.write("old", old_bytes);
  std::string new_path = scratch.write("new", new_bytes);
  std::uint64_t matches = 0;
  for (auto _ : state) {
    std::unique_ptr<quorvanta::FileSource> old_file = quorvanta::FileSource::open(old_path);
    std::unique_ptr<quorvanta::FileSource> new_file = quorvanta::FileSource::open(new_path);
    quorvanta::BuildEvents quiet;
    quorvanta::search_matches(*old_file, *new_file, quiet, [&matches](const quorvanta::Match&) { ++matches; });
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(new_bytes.size()));
  quorvanta::console_install(nullptr);
}
BENCHMARK(BM_SearchMatches)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
