// Compiled, not run, by the tests of tests/frontend/CMakeLists.txt: each
// CHECK_ case is one way of passing outside text as a format, and must not
// compile; CHECK_SOUND is the sound form of each, and must.
#include <string>

#include "frontend/console.h"
#include "frontend/text_format.h"

void show(const std::string& path, int count) {
#if defined(CHECK_SOUND)
  quorvanta::report("base file: %s\n", path.c_str());
  quorvanta::report_text(path + "\n");
  quorvanta::report_text(quorvanta::format_text("%s: %d\n", path.c_str(), count));
#elif defined(CHECK_TEXT_AS_FORMAT)
  quorvanta::report(path.c_str());
#elif defined(CHECK_TWO_CONVERSIONS)
  quorvanta::report("%s and %s\n", path.c_str());
#elif defined(CHECK_UNKNOWN_CONVERSION)
  quorvanta::fatal("%n in %s\n", path.c_str());
#elif defined(CHECK_PRINTF_TEXT_AS_FORMAT)
  quorvanta::report_text(quorvanta::format_text(path.c_str()));
#elif defined(CHECK_PRINTF_WRONG_ARGUMENT)
  quorvanta::report_text(quorvanta::format_text("%s: %d\n", count, path.c_str()));
#endif
  (void)count;
}
