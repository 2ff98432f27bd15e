/*
 * Gathers a failure's facts into one exception object. The constructor stores the code, detail,
 * subject and system error number and builds the `what()` text from the first three. The `with_*`
 * setters add further facts and return the same object, so they chain inside a throw expression,
 * and they leave that text as it was.
 */
#include "common/error.h"

namespace quorvanta {

Error::Error(ErrorCode code, ErrorDetail detail, std::string_view subject, int system_error) {
  facts_.code = code;
  facts_.detail = detail;
  facts_.subject = subject;
  facts_.system_error = system_error;
  summary_ =
      "quorvanta error " + std::to_string(static_cast<int>(code)) + "." + std::to_string(static_cast<int>(detail));
  if (!facts_.subject.empty()) summary_ += ": " + facts_.subject;
}

Error& Error::with_related(std::string_view related) {
  facts_.related = related;
  return *this;
}

Error& Error::with_numbers(std::int64_t expected, std::int64_t actual) {
  facts_.expected = expected;
  facts_.actual = actual;
  return *this;
}

Error& Error::with_actual(std::int64_t actual) {
  facts_.actual = actual;
  return *this;
}

Error& Error::with_limit(std::int64_t limit) {
  facts_.limit = limit;
  return *this;
}

Error& Error::with_reason(std::string_view reason) {
  facts_.reason = reason;
  return *this;
}

Error& Error::with_part(const Error& part) {
  // Copied along with its own nested parts, so `part` may be a temporary.
  facts_.parts.push_back(part.facts());
  return *this;
}

void throw_error(ErrorCode code, ErrorDetail detail, std::string_view subject, int system_error) {
  throw Error(code, detail, subject, system_error);
}

}  // namespace quorvanta
