/*
 * Lets fuzz targets swap the console for one scope, load inputs and check shown text line by line;
 * a failed read or check aborts the process.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "frontend/display_name.h"

namespace quorvanta::fuzz {

QuietConsole::QuietConsole() : previous_(console_install(this)) {}
// Nested instances must end in reverse order, or a dead console is put back.
QuietConsole::~QuietConsole() { console_install(previous_); }

Bytes read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) finding("can't read an input");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

void check_shown_text(std::string_view shown) {
  while (!shown.empty()) {
    const std::size_t end = std::min(shown.find_first_of("\r\n"), shown.size());
    const std::string_view line = shown.substr(0, end);
    if (display_name(line) != line) finding("a control byte reached the terminal");
    // Without a final line end, "ab" gives end 2, and removing 3 would be undefined.
    shown.remove_prefix(std::min(end + 1, shown.size()));
  }
}

}  // namespace quorvanta::fuzz
