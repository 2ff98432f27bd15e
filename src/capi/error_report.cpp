/*
 * Turns the outcome of a library call into the code and message of a qv_error. An Error is first
 * worded by failure_line and then goes through the same trimming and cutting as a plain message.
 * The functions that report a failure return its code even when the caller passed no qv_error, so
 * their result can be returned directly.
 */
#include "capi/error_report.h"

#include <cstddef>
#include <new>
#include <string>

#include "frontend/failure_line.h"

namespace quorvanta {

namespace {

// The words for each code, one switch over all of them so that a new code
// is not forgotten here.
const char* code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::none: return "no error";
    case ErrorCode::cant_open: return "an input can't be opened, or is not a regular file";
    case ErrorCode::cant_read: return "a read failed, or a file ended early";
    case ErrorCode::cant_write: return "an output can't be created, written, synced or renamed";
    case ErrorCode::not_a_patch: return "not a Quorvanta patch";
    case ErrorCode::damaged: return "the patch is damaged; nothing was saved";
    case ErrorCode::wrong_old_file: return "the old file is not the one the patch was made from";
    case ErrorCode::too_big: return "a file or a result of 2 GiB or more";
    case ErrorCode::nothing_in_common: return "the files have nothing in common";
    case ErrorCode::input_changed: return "an input changed while it was being read";
    case ErrorCode::out_of_memory: return "out of memory";
    case ErrorCode::invalid_argument: return "an argument or an option is not valid";
    case ErrorCode::internal: return "a fault of libquorvanta";
    case ErrorCode::cancelled: return "cancelled; nothing was saved";
  }
  return nullptr;
}

}  // namespace

const char* error_code_text(int number) noexcept {
  // A number outside the enumeration matches no case in code_text and comes back as nullptr, which
  // is replaced here so that callers always get a string.
  const char* text = code_text(static_cast<ErrorCode>(number));
  return text != nullptr ? text : "unknown error code";
}

void error_report_success(qv_error* err) {
  if (err == nullptr) return;
  err->code = 0;
  err->message[0] = '\0';
}

// Allocates nothing: it also reports that memory ran out.
int error_report(qv_error* err, ErrorCode code, std::string_view message) noexcept {
  const int number = static_cast<int>(code);
  if (err == nullptr) return number;
  err->code = number;
  auto line_end = [](char c) { return c == '\n' || c == '\r'; };
  while (!message.empty() && line_end(message.front())) message.remove_prefix(1);
  while (!message.empty() && line_end(message.back())) message.remove_suffix(1);
  constexpr std::size_t kRoom = sizeof err->message - 1;
  constexpr std::string_view kCut = "...";
  std::size_t keep = message.size();
  if (keep > kRoom) {
    // With a field of 256 bytes, kRoom is 255 and 252 bytes are kept, so the dots and the
    // terminator just fit. message[keep] is the first byte dropped: if it is a UTF-8 continuation
    // byte, the cut moves back to that character's first byte and drops the character whole.
    keep = kRoom - kCut.size();
    // Back to the start of a character, so that none is cut in two.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  }
  for (std::size_t i = 0; i < keep; ++i) err->message[i] = line_end(message[i]) ? ' ' : message[i];
  std::size_t end = keep;
  if (keep < message.size()) {
    for (char c : kCut) err->message[end++] = c;
  }
  err->message[end] = '\0';
  return number;
}

int error_report(qv_error* err, const Error& error) noexcept {
  // Wording the line allocates, and this function is noexcept, so running out of memory has to be
  // caught here. The code stays that of the original failure: a damaged patch is still reported as
  // damaged, with only the message replaced.
  try {
    const std::string line = failure_line(error, LineVoice::library);
    return error_report(err, error.code(), line);
  } catch (const std::bad_alloc&) {
    return error_report(err, error.code(), "out of memory");
  }
}

}  // namespace quorvanta
