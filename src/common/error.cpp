#include "common/error.h"

#include "common/display_name.h"

namespace quorvanta {

std::string error_message(const char* format, std::string_view subject) {
  std::string message;
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == '%') {
      message += '%';
      ++at;
    } else if (at[0] == '%' && at[1] == 's') {
      message += display_name(subject);
      ++at;
    } else {
      message += *at;
    }
  }
  return message;
}

void throw_error(ErrorCode code, const char* format, std::string_view subject, int system_error) {
  throw Error(code, error_message(format, subject), std::string(subject), system_error);
}

}  // namespace quorvanta
