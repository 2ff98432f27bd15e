// A small program that writes one large output through the file layer and
// can stop in the middle, so that tests can interrupt it there for real.
//
//   output_writer TARGET MIB STOP [named]
//
// writes MIB MiB to TARGET and commits it. STOP is where it stops to wait for
// one byte on standard input: "write" (half of the data written), "rename"
// (the temporary file complete and named, just before it is renamed into
// place) or "none". When it stops it prints "ready\n" on standard output and,
// once its byte has arrived, a line on standard error; when its input ends
// instead, it waits there until a signal ends it. "named" makes it use a
// named temporary file, as on a file system without unnamed ones.
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/error.h"
#include "common/file_faults.h"
#include "common/output_file.h"
#include "driver/failure_text.h"
#include "frontend/console.h"
#include "frontend/process_setup.h"
#include "platform/platform.h"

namespace {

using quorvanta::FileOp;

constexpr std::size_t kPiece = 64 * 1024;
std::string stop_at;
std::size_t writes = 0;
std::size_t stop_write = 0;

void stop_here() {
  static const char kReady[] = "ready\n";
  ssize_t ignored = write(STDOUT_FILENO, kReady, sizeof kReady - 1);
  (void)ignored;
  char byte = 0;
  // Input gone (a closed terminal wakes the read before its hangup signal
  // arrives): wait for that signal rather than race it to the commit.
  if (read(STDIN_FILENO, &byte, 1) != 1) {
    for (;;) pause();
  }
  quorvanta::report("going on\n");
}

bool stop_hook(FileOp op, const std::string&) {
  if (op == FileOp::write && stop_at == "write" && ++writes == stop_write) stop_here();
  if (op == FileOp::rename && stop_at == "rename") stop_here();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  quorvanta::process_setup();
  if (argc < 4) quorvanta::fatal("usage: output_writer TARGET MIB STOP [named]\n");
  std::string target = argv[1];
  std::size_t pieces = std::stoul(argv[2]) * (1024 * 1024 / kPiece);
  stop_at = argv[3];
  stop_write = pieces / 2 + 1;
  quorvanta::platform::ScopedNamedTempFiles kind(argc > 4 && std::strcmp(argv[4], "named") == 0);
  quorvanta::ScopedFileFaults stops(stop_hook);

  std::unique_ptr<quorvanta::OutputFile> out = quorvanta::OutputFile::create(target);
  if (out == nullptr) quorvanta::fatal("Can't create \"%s\".\n", target.c_str());
  try {
    std::vector<unsigned char> piece(kPiece);
    for (std::size_t i = 0; i < pieces; ++i) {
      for (std::size_t at = 0; at < kPiece; ++at) piece[at] = static_cast<unsigned char>((i * 31 + at) % 251);
      out->append(piece.data(), piece.size());
    }
    out->commit();
  } catch (const quorvanta::Error& error) {
    quorvanta::fatal_text(quorvanta::failure_text(error));
  }
  quorvanta::finish_process();
}
