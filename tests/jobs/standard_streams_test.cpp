// Standard input read whole, in a child process whose standard input is
// what the test gives it.
#include "jobs/standard_streams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "common/error.h"
#include "frontend/process_setup.h"
#include "support/child_process.h"

namespace quorvanta {
namespace {

using testing::ChildProcess;

// How a read of standard input ended, as the child's exit status.
constexpr int kHeldExactly = 0;
constexpr int kHeldOtherBytes = 3;
constexpr int kTooBig = 4;
constexpr int kOtherError = 5;

std::string seeded_bytes(std::size_t size) {
  std::mt19937 rng(static_cast<std::uint32_t>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng());
  return bytes;
}

int read_and_compare(std::uint64_t limit, const std::string& expected) {
  try {
    HeldSource held = stdin_read_whole(limit);
    const std::string got(reinterpret_cast<const char*>(held.bytes()), held.size());
    return got == expected ? kHeldExactly : kHeldOtherBytes;
  } catch (const Error& error) {
    return error.code() == ErrorCode::too_big ? kTooBig : kOtherError;
  }
}

// Below the limit every byte is held, whatever the pieces it came in; at
// the limit and past it the input is refused.
TEST(StandardStreams, StandardInputIsHeldWholeBelowTheLimitAndRefusedFromIt) {
  constexpr std::uint64_t kLimit = (3u << 20) + 5;  // past several pieces, at none of their ends
  struct Case {
    std::uint64_t limit;
    std::size_t size;
    int outcome;
  };
  const Case cases[] = {
      {kLimit, 0, kHeldExactly},
      {kLimit, 1, kHeldExactly},
      {kLimit, 1u << 20, kHeldExactly},
      {kLimit, (1u << 20) + 1, kHeldExactly},
      {kLimit, kLimit - 1, kHeldExactly},
      {kLimit, kLimit, kTooBig},
      {kLimit, kLimit + 1, kTooBig},
      {10, 9, kHeldExactly},
      {10, 10, kTooBig},
      {1, 0, kHeldExactly},
      {1, 1, kTooBig},
  };
  for (const Case& c : cases) {
    const std::string input = seeded_bytes(c.size);
    ChildProcess child([&] { _exit(read_and_compare(c.limit, input)); });
    child.send(input);
    child.close_input();
    EXPECT_EQ(child.wait().exit_status(), c.outcome) << c.size << " bytes, limit " << c.limit;
  }
}

// The resident memory a process has now, and at most since the peak was
// last reset, in KiB.
std::uint64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// An endless input is refused holding no more than the limit, with memory
// handed out as in the programs (process_setup keeps freed memory).
TEST(StandardStreams, AnEndlessInputIsRefusedHoldingNoMoreThanTheLimit) {
  constexpr std::uint64_t kLimit = 64u << 20;
  ChildProcess child([] {
    process_setup();
    const int zeros = open("/dev/zero", O_RDONLY);
    if (zeros < 0 || dup2(zeros, STDIN_FILENO) < 0) _exit(kOtherError);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::uint64_t before = status_kib("VmRSS:");
    const int outcome = read_and_compare(kLimit, {});
    const std::uint64_t peak = status_kib("VmHWM:");
    if (outcome != kTooBig) _exit(outcome);
    // The limit and a quarter more, for the rest of the process (and the
    // sanitizers' own memory): a buffer grown by doubling holds close to
    // twice the limit.
    _exit(peak - before <= (kLimit >> 10) + (kLimit >> 12) ? 0 : 1);
  });
  EXPECT_EQ(child.wait().exit_status(), 0);
}

}  // namespace
}  // namespace quorvanta
