// The soak run: seeded random file pairs through create and apply, in one
// process, checking for each pair that
//   - create ends either with a patch or with "nothing much in common",
//   - creating again gives the same patch bytes,
//   - applying the patch to the old file rebuilds the new file exactly.
// Built under the sanitizers (bench/soak/run), so any memory or undefined
// behaviour fault on the way ends the run at once with its report.
//
//   quorvanta_soak [--pairs N] [--first-seed S] [--max-bytes B] [--folder DIR]
//
// One line per pair on standard output: "pass seed N", "apart seed N"
// (nothing much in common) or "FAIL seed N: why", then a summary. The seed
// of the pair being worked on is written to DIR/current-seed before each
// pair, so that a run stopped by a sanitizer report still names it. The
// exit status is 1 when a pair failed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "builder/patch_emitter.h"
#include "common/error.h"
#include "common/file_source.h"
#include "common/output_file.h"
#include "driver/failure_text.h"
#include "frontend/console.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace quorvanta;

struct JobEnded {
  int status;
};

// Keeps what a job said, so that a failure can be shown; never pauses,
// and ends a job by unwinding back to the soak loop.
class SoakConsole final : public Console {
 public:
  void write(std::string_view text) override { said_.append(text); }
  void progress(std::int32_t) override {}
  void pause(unsigned) override {}
  int read_char() override { return -1; }
  bool input_is_terminal() override { return false; }
  [[noreturn]] void end_process(int status) override { throw JobEnded{status}; }
  std::string take() { return std::exchange(said_, {}); }

 private:
  std::string said_;
};

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- pairs --------------------------------------------------------------

std::size_t pick_size(std::mt19937_64& rng, std::size_t max_bytes) {
  static constexpr std::size_t kEdges[] = {0, 1, 15, 16, 17, 31, 32, 33, 4095, 4096, 4097, 16384, 65536};
  switch (rng() % 8) {
    case 0: return std::min(kEdges[rng() % std::size(kEdges)], max_bytes);
    case 1: return rng() % 1024;
    default: {
      // Spread evenly over the orders of magnitude from 1 KiB to max_bytes.
      double top = std::log2(static_cast<double>(max_bytes) + 1);
      double exponent = std::uniform_real_distribution<double>(std::min(10.0, top), top)(rng);
      return std::min(max_bytes, static_cast<std::size_t>(std::exp2(exponent)));
    }
  }
}

void append_stretch(std::mt19937_64& rng, Bytes& out, std::size_t length) {
  static const char* const kWords[] = {"patch ", "file ", "old ", "new ", "record ", "\n", "copy ", "the ", "{", "}"};
  switch (rng() % 5) {
    case 0:  // noise
      for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(rng()));
      break;
    case 1:  // text-like: a small vocabulary
      while (length > 0) {
        const char* word = kWords[rng() % std::size(kWords)];
        for (const char* at = word; *at != '\0' && length > 0; ++at, --length)
          out.push_back(static_cast<unsigned char>(*at));
      }
      break;
    case 2: {  // one byte value, long enough to fill index slots
      auto value = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
      out.insert(out.end(), length, value);
      break;
    }
    case 3:  // a repeated short period (16, 17, or anything small)
    {
      std::size_t period = rng() % 3 == 0 ? 16 + rng() % 2 : 1 + rng() % 64;
      Bytes unit(period);
      for (unsigned char& byte : unit) byte = static_cast<unsigned char>(rng());
      for (std::size_t i = 0; i < length; ++i) out.push_back(unit[i % period]);
      break;
    }
    default:  // a repeat of what came before
      if (out.empty()) {
        out.insert(out.end(), length, 0x5a);
      } else {
        std::size_t from = rng() % out.size();
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i % (out.size() - from)]);
      }
  }
}

Bytes random_content(std::mt19937_64& rng, std::size_t size) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    std::size_t left = size - out.size();
    append_stretch(rng, out, std::min(left, 1 + static_cast<std::size_t>(rng() % (rng() % 2 ? 64 : 65536))));
  }
  return out;
}

// The new file: the old one with edits (insertions, deletions, replaced
// runs, moved and repeated blocks), or now and then something unrelated.
Bytes edited(std::mt19937_64& rng, const Bytes& old_bytes, std::size_t max_bytes) {
  if (rng() % 16 == 0) return random_content(rng, pick_size(rng, max_bytes));
  Bytes out = old_bytes;
  int edits = static_cast<int>(rng() % 24);
  for (int i = 0; i < edits; ++i) {
    std::size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
    std::size_t span = 1 + rng() % (rng() % 4 == 0 ? 65536 : 256);
    Bytes piece;
    switch (rng() % 5) {
      case 0:  // insert
        append_stretch(rng, piece, span);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      case 1:  // delete
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                  out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + span)));
        break;
      case 2:  // replace
        append_stretch(rng, piece, std::min(span, out.size() - at));
        std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:  // copy a block from elsewhere (moved or repeated)
        if (!out.empty()) {
          std::size_t from = rng() % out.size();
          std::size_t length = std::min(span, out.size() - from);
          piece.assign(out.begin() + static_cast<std::ptrdiff_t>(from),
                       out.begin() + static_cast<std::ptrdiff_t>(from + length));
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        }
    }
    if (out.size() > max_bytes) out.resize(max_bytes);
  }
  return out;
}

// --- jobs ---------------------------------------------------------------

struct JobOutcome {
  int status = -1;  // -1: the job returned without ending the process
  std::string said;
};

template <typename Job>
JobOutcome run_job(SoakConsole& console, Job job) {
  JobOutcome outcome;
  try {
    job();
  } catch (const JobEnded& end) {
    outcome.status = end.status;
  }
  OutputFile::discard_all_pending();
  outcome.said = console.take();
  return outcome;
}

// As a front end runs the engines: an error ends the run with its message.
template <typename Work>
void or_fatal(Work work) {
  try {
    work();
  } catch (const Error& error) {
    fatal_text(failure_text(error));
  }
}

JobOutcome create(SoakConsole& console, const std::string& folder, const std::string& patch_name) {
  return run_job(console, [&] {
    std::unique_ptr<FileSource> old_file = FileSource::open(folder + "/old.bin");
    std::unique_ptr<FileSource> new_file = FileSource::open(folder + "/new.bin");
    std::unique_ptr<OutputFile> patch = OutputFile::create(folder + "/" + patch_name);
    if (old_file == nullptr || new_file == nullptr || patch == nullptr) fatal("Can't open the files.\n");
    or_fatal([&] {
      BuildEvents quiet;
      patch_build(*old_file, *new_file, old_file->name(), new_file->name(), *patch, quiet);
      old_file.reset();
      new_file.reset();
      patch->commit();
    });
    finish_process();
  });
}

JobOutcome apply(SoakConsole& console, const std::string& folder) {
  return run_job(console, [&] {
    std::unique_ptr<FileSource> patch = FileSource::open(folder + "/first.patch");
    std::unique_ptr<FileSource> old_file = FileSource::open(folder + "/old.bin");
    std::unique_ptr<OutputFile> output = OutputFile::create(folder + "/rebuilt.bin");
    if (old_file == nullptr || patch == nullptr || output == nullptr) fatal("Can't open the files.\n");
    or_fatal([&] {
      Trailer trailer;
      const TrailerVerdict verdict = trailer_read(*patch, trailer);
      if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch->name());
      patch_apply(*old_file, *patch, trailer, *output);
      old_file.reset();
      output->commit();
    });
    finish_process();
  });
}

constexpr const char* kNothingInCommon = "These files have nothing much in common\n";

// The reason a pair failed, or nothing when it passed. `nothing_in_common`
// tells whether create found nothing to copy (a valid ending, counted).
std::optional<std::string> soak_pair(SoakConsole& console, const std::string& folder, std::uint64_t seed,
                                     std::size_t max_bytes, bool& nothing_in_common) {
  std::mt19937_64 rng(seed);
  Bytes old_bytes = random_content(rng, pick_size(rng, max_bytes));
  Bytes new_bytes = edited(rng, old_bytes, max_bytes);
  write_bytes(folder + "/old.bin", old_bytes);
  write_bytes(folder + "/new.bin", new_bytes);
  std::remove((folder + "/first.patch").c_str());
  std::remove((folder + "/second.patch").c_str());
  std::remove((folder + "/rebuilt.bin").c_str());

  JobOutcome first = create(console, folder, "first.patch");
  nothing_in_common = false;
  if (first.status == 1 && first.said.size() >= std::strlen(kNothingInCommon) &&
      first.said.compare(first.said.size() - std::strlen(kNothingInCommon), std::string::npos, kNothingInCommon) == 0) {
    nothing_in_common = true;
    return std::nullopt;
  }
  if (first.status != 0) return "create ended with status " + std::to_string(first.status) + ": " + first.said;
  JobOutcome second = create(console, folder, "second.patch");
  if (second.status != 0) return "the second create ended with status " + std::to_string(second.status);
  Bytes patch = read_bytes(folder + "/first.patch");
  if (patch != read_bytes(folder + "/second.patch")) return "creating twice gave different patches";
  JobOutcome rebuilt = apply(console, folder);
  if (rebuilt.status != 0) return "apply ended with status " + std::to_string(rebuilt.status) + ": " + rebuilt.said;
  if (read_bytes(folder + "/rebuilt.bin") != new_bytes) return "the rebuilt file differs from the new file";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t pairs = 1000;
  std::uint64_t first_seed = 1;
  std::size_t max_bytes = 4u << 20;
  std::string folder = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--pairs") pairs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--first-seed") first_seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--max-bytes") max_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--folder") folder = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  SoakConsole console;
  console_install(&console);
  install_out_of_memory_handler();

  std::uint64_t failures = 0;
  std::uint64_t not_in_common = 0;
  std::uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first_seed; seed < first_seed + pairs; ++seed) {
    {
      std::ofstream current(folder + "/current-seed", std::ios::trunc);
      current << seed << "\n";
    }
    bool nothing_in_common = false;
    std::optional<std::string> failure = soak_pair(console, folder, seed, max_bytes, nothing_in_common);
    if (nothing_in_common) ++not_in_common;
    bytes += read_bytes(folder + "/new.bin").size();
    if (failure) {
      ++failures;
      std::printf("FAIL seed %llu: %s\n", static_cast<unsigned long long>(seed), failure->c_str());
    } else {
      std::printf("%s seed %llu\n", nothing_in_common ? "apart" : "pass", static_cast<unsigned long long>(seed));
    }
    std::fflush(stdout);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "soak: %llu pairs (seeds %llu to %llu), %llu failed, %llu with nothing much in common, "
      "%.1f MiB of new files, %.0f s\n",
      static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(first_seed),
      static_cast<unsigned long long>(first_seed + pairs - 1), static_cast<unsigned long long>(failures),
      static_cast<unsigned long long>(not_in_common), static_cast<double>(bytes) / (1024.0 * 1024.0), seconds);
  return failures == 0 ? 0 : 1;
}
