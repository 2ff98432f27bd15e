// The streamed apply beside the file apply, for bench/stream/run.
//
//   quorvanta_stream_apply file OLD PATCH NEW
//       the apply job, as `quorvanta apply` runs it
//   quorvanta_stream_apply stream OLD NEW [PIECE]
//       the patch read from standard input as it comes, PIECE bytes at a
//       time (default 65536), each piece fed to a StreamApplier at once
//   quorvanta_stream_apply lib-file OLD PATCH NEW
//       qv_apply_file of the shared library
//   quorvanta_stream_apply lib-stream OLD NEW [PIECE]
//       a qv_applier given the old file's path, fed standard input as it
//       comes
//   quorvanta_stream_apply lib-mapped OLD NEW [PIECE]
//       the same with the old file given as a buffer this program maps,
//       as an updater that maps its old file does
//
// The first two map the old file (this program installs the mapping guard,
// as the tools do); the library, which installs no signal handler, reads a
// path's old file whole into memory instead. NEW is written through the
// file output, synced and renamed into place, every way. On success prints
// one line on standard output: "rebuilt BYTES peak-anon KIB", where
// peak-anon is the largest anonymous memory of the process (RssAnon)
// sampled every millisecond while the job ran: beside a mapped old file,
// what the apply holds of its own. Linux only (the sample reads
// /proc/self/status).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/file_source.h"
#include "common/output_file.h"
#include "frontend/process_setup.h"
#include "jobs/apply_job.h"
#include "patchfile/patch_applier.h"
#include "quorvanta.h"

namespace {

using namespace quorvanta;

std::uint64_t anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Samples the anonymous memory on a thread of its own until stopped.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_) {
            std::uint64_t now = anonymous_kib();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  std::uint64_t stop() {
    stop_ = true;
    thread_.join();
    std::uint64_t now = anonymous_kib();
    return now > peak_ ? now : peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: quorvanta_stream_apply file|lib-file OLD PATCH NEW | stream|lib-stream|lib-mapped OLD NEW [PIECE]\n",
      stderr);
  std::exit(2);
}

std::unique_ptr<FileSource> open_old(const std::string& path) {
  std::unique_ptr<FileSource> old_file = FileSource::open(path);
  if (old_file == nullptr) throw Error(ErrorCode::cant_open, ErrorDetail::open_failed, path, errno);
  return old_file;
}

std::unique_ptr<OutputFile> open_new(const std::string& path) {
  std::unique_ptr<OutputFile> output = OutputFile::create(path);
  if (output == nullptr) throw Error(ErrorCode::cant_write, ErrorDetail::cant_create_output, path, errno);
  return output;
}

std::uint64_t apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path) {
  ApplyFiles files = apply_open(
      {InputSpec::file(old_path), InputSpec::file(patch_path), OutputSpec::file(new_path), OutputRules{}, false});
  JobEvents quiet;
  return apply_run(files, quiet).new_size;
}

std::uint64_t apply_stream(const std::string& old_path, const std::string& new_path, std::size_t piece) {
  std::unique_ptr<FileSource> old_file = open_old(old_path);
  std::unique_ptr<OutputFile> output = open_new(new_path);
  ApplyResult result;
  {
    StreamApplier applier(*old_file, *output, "(standard input)");
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
      const ssize_t got = ::read(0, buffer.data(), buffer.size());
      if (got < 0) throw Error(ErrorCode::cant_read, ErrorDetail::read_failed, "standard input", errno);
      if (got == 0) break;
      applier.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    result = applier.finish();
  }
  old_file.reset();
  output->commit();
  return result.new_size;
}

// A failure of the library, as the engine's are reported here.
[[noreturn]] void library_failed(const qv_error& err) {
  std::fprintf(stderr, "%s\n", err.message);
  std::exit(1);
}

std::uint64_t library_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path) {
  qv_error err;
  if (qv_apply_file(old_path.c_str(), patch_path.c_str(), new_path.c_str(), nullptr, &err) != QV_OK) {
    library_failed(err);
  }
  struct stat status {};
  return ::stat(new_path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The old file mapped read-only by this program, for lib-mapped.
struct Mapped {
  explicit Mapped(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0)
      throw Error(ErrorCode::cant_open, ErrorDetail::open_failed, path, errno);
    size = static_cast<std::size_t>(status.st_size);
    if (size > 0) bytes = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    ::close(file);
    if (bytes == MAP_FAILED) throw Error(ErrorCode::cant_open, ErrorDetail::open_failed, path, errno);
  }
  ~Mapped() {
    if (bytes != nullptr && bytes != MAP_FAILED) ::munmap(bytes, size);
  }
  void* bytes = nullptr;
  std::size_t size = 0;
};

std::uint64_t library_stream(const std::string& old_path, const std::string& new_path, std::size_t piece, bool mapped) {
  qv_applier* applier = nullptr;
  qv_error err;
  std::unique_ptr<Mapped> old_bytes;
  if (qv_applier_new(nullptr, &applier, &err) != QV_OK) library_failed(err);
  if (mapped) {
    old_bytes = std::make_unique<Mapped>(old_path);
    if (qv_applier_old_buffer(applier, old_bytes->bytes, old_bytes->size, &err) != QV_OK) library_failed(err);
  } else if (qv_applier_old_file(applier, old_path.c_str(), &err) != QV_OK) {
    library_failed(err);
  }
  if (qv_applier_new_file(applier, new_path.c_str(), &err) != QV_OK) library_failed(err);
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    const ssize_t got = ::read(0, buffer.data(), buffer.size());
    if (got < 0) throw Error(ErrorCode::cant_read, ErrorDetail::read_failed, "standard input", errno);
    if (got == 0) break;
    if (qv_applier_feed(applier, buffer.data(), static_cast<std::size_t>(got), &err) != QV_OK) library_failed(err);
  }
  if (qv_applier_finish(applier, &err) != QV_OK) library_failed(err);
  qv_applier_free(applier);
  struct stat status {};
  return ::stat(new_path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  const bool whole = mode == "file" || mode == "lib-file";
  const bool streamed = mode == "stream" || mode == "lib-stream" || mode == "lib-mapped";
  if (!((whole && argc == 5) || (streamed && (argc == 4 || argc == 5)))) usage();
  process_setup();
  PeakSampler sampler;
  std::uint64_t rebuilt = 0;
  try {
    if (mode == "file") {
      rebuilt = apply_file(argv[2], argv[3], argv[4]);
    } else if (mode == "lib-file") {
      rebuilt = library_file(argv[2], argv[3], argv[4]);
    } else {
      const std::size_t piece = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 65536;
      if (piece == 0) usage();
      rebuilt = mode == "stream" ? apply_stream(argv[2], argv[3], piece)
                                 : library_stream(argv[2], argv[3], piece, mode == "lib-mapped");
    }
  } catch (const Error& error) {
    sampler.stop();
    std::fputs(error.what(), stderr);
    return 1;
  }
  const std::uint64_t peak = sampler.stop();
  std::printf("rebuilt %llu peak-anon %llu\n", static_cast<unsigned long long>(rebuilt),
              static_cast<unsigned long long>(peak));
  return 0;
}
