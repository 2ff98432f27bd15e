// Outputs of several threads at once, as a program that embeds the library
// makes them: each reaches its own path or none, and nothing is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/output_file.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::to_bytes;

std::string output_name(int thread, int output) {
  std::string name = "t";
  name += std::to_string(thread);
  name += '-';
  name += std::to_string(output);
  return name;
}

TEST(OutputThreads, OutputsOfSeveralThreadsAtOnceEachReachTheirPathOrNone) {
  constexpr int kThreads = 8;
  constexpr int kOutputs = 40;
  // Both kinds of temporary file: the named one is also registered for
  // removal at an interrupt, in a registry all threads share.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary files" : "named temporary files");
    platform::use_unnamed_temp_files(unnamed);
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&dir, t] {
        for (int i = 0; i < kOutputs; ++i) {
          const std::string name = output_name(t, i);
          std::unique_ptr<OutputFile> out = OutputFile::create(dir.file(name));
          if (out == nullptr) continue;  // counted as missing below
          out->append(name.data(), name.size());
          // Every other output is dropped, the rest committed.
          if (i % 2 == 0) out->commit();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    platform::use_unnamed_temp_files(true);

    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kOutputs; i += 2) expected.push_back(output_name(t, i));
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(dir.entries(), expected);
    for (const std::string& name : expected) EXPECT_EQ(read_file(dir.file(name)), to_bytes(name));
  }
}

}  // namespace
}  // namespace quorvanta
