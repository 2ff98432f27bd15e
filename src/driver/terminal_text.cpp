#include "driver/terminal_text.h"

#include <climits>
#include <cwchar>

namespace quorvanta {
namespace {

// Byte b that is part of no character is read as U+DC00 + b.
constexpr wchar_t kFirstByteCode = 0xDC00;

bool is_byte_code(wchar_t character) { return character >= kFirstByteCode && character <= kFirstByteCode + 0xFF; }

// True when `locale` reads every byte from 0x80 up as no character at all,
// as the C locale does: then such bytes mean nothing there.
bool knows_only_ascii(locale_t locale) {
  const locale_t before = uselocale(locale);
  bool only_ascii = true;
  for (unsigned byte = 0x80; byte <= 0xFF && only_ascii; ++byte) {
    const char text = static_cast<char>(byte);
    wchar_t character = 0;
    std::mbstate_t state{};
    only_ascii = std::mbrtowc(&character, &text, 1, &state) == static_cast<std::size_t>(-1);
  }
  uselocale(before);
  return only_ascii;
}

// Made once and kept for the life of the process; nullptr when no locale
// could be made at all (the thread then keeps its own).
locale_t editor_locale() {
  static const locale_t chosen = [] {
    locale_t process = duplocale(LC_GLOBAL_LOCALE);
    if (process == nullptr) return process;
    // newlocale takes over its base when it succeeds, and leaves it when it
    // fails (an environment naming a locale that is not installed).
    locale_t from_environment = newlocale(LC_CTYPE_MASK, "", process);
    locale_t locale = from_environment != nullptr ? from_environment : process;
    if (!knows_only_ascii(locale)) return locale;
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale);
    return utf8 != nullptr ? utf8 : locale;
  }();
  return chosen;
}

}  // namespace

void TerminalDecoder::push(unsigned char byte) {
  pending_ += static_cast<char>(byte);
  decode_pending(false);
}

void TerminalDecoder::finish() { decode_pending(true); }

bool TerminalDecoder::next(wchar_t& character) {
  if (ready_.empty()) return false;
  character = ready_.front();
  ready_.pop_front();
  return true;
}

void TerminalDecoder::decode_pending(bool at_end) {
  while (!pending_.empty()) {
    wchar_t character = 0;
    std::mbstate_t state{};
    const std::size_t used = std::mbrtowc(&character, pending_.data(), pending_.size(), &state);
    const bool incomplete = used == static_cast<std::size_t>(-2);
    if (incomplete && !at_end && pending_.size() < MB_LEN_MAX) return;
    std::size_t taken = used == 0 ? 1 : used;  // 0: a NUL byte, read as NUL
    if (incomplete || used == static_cast<std::size_t>(-1) || is_byte_code(character)) {
      // The first byte is no character (nor the start of one): it stands
      // for itself, and the bytes after it are read afresh.
      character = static_cast<wchar_t>(kFirstByteCode + static_cast<unsigned char>(pending_[0]));
      taken = 1;
    }
    ready_.push_back(character);
    pending_.erase(0, taken);
  }
}

std::wstring terminal_text_decode(std::string_view bytes) {
  TerminalDecoder decoder;
  std::wstring text;
  wchar_t character = 0;
  for (char byte : bytes) {
    decoder.push(static_cast<unsigned char>(byte));
    while (decoder.next(character)) text += character;
  }
  decoder.finish();
  while (decoder.next(character)) text += character;
  return text;
}

std::string terminal_text_encode(std::wstring_view text) {
  std::string bytes;
  char character_bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  for (wchar_t character : text) {
    if (is_byte_code(character)) {
      bytes += static_cast<char>(character - kFirstByteCode);
      continue;
    }
    // Every character in the editor's line was read by the decoder, so it
    // has its bytes; one that had none could only be dropped.
    const std::size_t length = std::wcrtomb(character_bytes, character, &state);
    if (length != static_cast<std::size_t>(-1)) bytes.append(character_bytes, length);
  }
  return bytes;
}

TerminalLocale::TerminalLocale() {
  if (locale_t locale = editor_locale(); locale != nullptr) before_ = uselocale(locale);
}

TerminalLocale::~TerminalLocale() {
  if (before_ != nullptr) uselocale(before_);
}

}  // namespace quorvanta
