// What every fuzz target shares: the entry point libFuzzer calls, a console
// that turns the end of a run into an exception, and a source that reads
// held bytes on demand.
// Targets run in memory: they write no files.
//
// A target is one source file, <name>.cpp, that defines
// `LLVMFuzzerTestOneInput`. The fuzzing build links it with libFuzzer; the
// ordinary build links it with replay_main.cpp, which feeds it every input of
// corpus/<name>/ as a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_stream.h"
#include "frontend/console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quorvanta::fuzz {

using Bytes = std::vector<unsigned char>;

// Thrown where the process would end (`fatal`, `finish_process`).
struct RunEnded {
  int status;
};

// Says nothing, never pauses, reads end of input, and ends a run by throwing
// `RunEnded`. Keeps what the run said, for the target's checks.
class QuietConsole final : public Console {
 public:
  // Installs itself as the console for its lifetime.
  QuietConsole();
  ~QuietConsole() override;
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

  void write(std::string_view text) override { said_ += text; }
  void pause(unsigned) override {}
  int read_char() override { return -1; }
  bool input_is_terminal() override { return false; }
  [[noreturn]] void end_process(int status) override { throw RunEnded{status}; }

  const std::string& said() const { return said_; }

 private:
  Console* previous_;
  std::string said_;
};

// Bytes held in memory, served as a file read on demand is: through
// read_at only, without bytes(), so that the engines take the paths they
// take for such sources.
class OnDemandSource final : public ByteSource {
 public:
  OnDemandSource(const void* data, std::size_t size, std::string name) : held_(data, size, std::move(name)) {}
  const std::string& name() const override { return held_.name(); }
  std::uint64_t size() const override { return held_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    return held_.read_at(offset, buffer, length);
  }

 private:
  MemorySource held_;
};

// The bytes of a seed file (the replay reads its corpus with it).
Bytes read_whole_file(const std::string& path);

// Ends the process at once with `what`: a broken property is a finding.
[[noreturn]] void finding(const char* what);

// A finding when text shown on the terminal (messages, line ends between
// them allowed) holds a control byte that came from a name: a C0 control
// other than the line feed and carriage return of the messages themselves,
// DEL, a C1 control, or a byte that is not part of a UTF-8 character.
void check_shown_text(std::string_view shown);

}  // namespace quorvanta::fuzz
