// Runs a fuzz target without the fuzzing engine over the inputs named on the
// command line: files, and every file in the folders named (in name order,
// so that a run is repeatable). A crash or a broken property ends the
// process as it would under libFuzzer; an empty corpus is a failure too.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path named(argv[i]);
    if (std::filesystem::is_directory(named)) {
      for (const auto& entry : std::filesystem::directory_iterator(named)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(named);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const std::filesystem::path& input : inputs) {
    // Named first, so that the input of a crash is known.
    std::printf("%s\n", input.string().c_str());
    std::fflush(stdout);
    quorvanta::fuzz::Bytes bytes = quorvanta::fuzz::read_whole_file(input.string());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
