// Text between the terminal and the line editor, which works in characters
// (wchar_t) of the terminal's character set, while a path is bytes.
//
// The bytes typed or pasted are the path used, whatever they are. A
// character of the terminal's set is read as that character, so it can be
// shown and edited as one; a byte that belongs to no character (a Latin-1
// name typed at a UTF-8 terminal, a name that is no text at all) is read as
// one of the 256 code points U+DC00-U+DCFF, which no character set decodes
// to (they are surrogates), and is written back as the byte it was. So
// writing what was read gives back every byte typed.
#pragma once

#include <locale.h>

#include <deque>
#include <string>
#include <string_view>

namespace quorvanta {

// Reads the bytes of the terminal one at a time, in the character set of
// the calling thread's locale (LC_CTYPE), and gives the characters they make.
class TerminalDecoder {
 public:
  // One more byte typed.
  void push(unsigned char byte);
  // The bytes typed have ended: those left over are bytes of no character.
  void finish();
  // The next character read; false while none is complete.
  bool next(wchar_t& character);
  // A byte is held back as the start of a character not yet complete.
  bool waiting() const { return !pending_.empty(); }

 private:
  void decode_pending(bool at_end);
  std::string pending_;
  std::deque<wchar_t> ready_;
};

// `bytes` read whole, and characters written back as bytes, as the decoder
// reads and as the text above says.
std::wstring terminal_text_decode(std::string_view bytes);
std::string terminal_text_encode(std::wstring_view text);

// The character set the editor works in, for one thread while the object
// lives: LC_CTYPE as the environment sets it (LC_ALL, LC_CTYPE, LANG),
// except that a locale in which no byte from 0x80 up means anything (C,
// POSIX, or a locale not installed) is taken as C.UTF-8, as the terminals
// of today send UTF-8 and nothing is lost: a byte that is no UTF-8 is still
// read as the byte it was. Every other category keeps what the process has,
// so no message or number is written differently.
class TerminalLocale {
 public:
  TerminalLocale();
  ~TerminalLocale();
  TerminalLocale(const TerminalLocale&) = delete;
  TerminalLocale& operator=(const TerminalLocale&) = delete;

 private:
  locale_t before_ = nullptr;
};

}  // namespace quorvanta
