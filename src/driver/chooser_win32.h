// The Windows file chooser: the common Open and Save dialogs.
//
// Each choice is one call of GetOpenFileNameA or GetSaveFileNameA on a
// request that is zero in every field but these:
//
//   lStructSize      OPENFILENAME_SIZE_VERSION_400A, the structure up to and
//                    including lpTemplateName (76 bytes in a 32-bit build,
//                    136 in a 64-bit one), which every Windows accepts
//   hwndOwner        a window of the chooser's own, invisible, laid over
//                    the console window and owned by it (0 when there is
//                    no console window); see below
//   lpstrFile        the path buffer: the proposed name in, the chosen path out
//   nMaxFile         1024, the buffer's capacity with its terminating zero
//   lpstrInitialDir  ".\\", the current directory
//   lpstrTitle       the title
//   Flags            OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY
//
// So there is no filter and no default extension: a name is used exactly as
// typed. The folder must exist, the file need not (the open
// fails later and the prompt asks again), an existing file is not asked
// about, the dialog leaves the current directory where it was, and there is
// no read-only box. A non-zero result means chosen.
//
// The owner. Owned by the console (through the chooser's window), a dialog
// opens in front of the console and takes the keyboard, so what the person
// types goes into its name field and not into the console. Not owned by the
// console itself: a modal dialog disables its owner while it is open, and a
// disabled console window can't be closed, which is how the person gives up
// (the prompts say so). The chooser's window is disabled instead, the
// console stays enabled, and closing it ends the program as at any other
// time. Each dialog is kept centred on the console (on the console's
// screen) until the person moves it, and the console gets the keyboard back
// once the dialog has gone.
//
// The dialog calls go through a replaceable pair of function pointers, so
// that tests record the request instead of showing a window.
//
// `platform_chooser()` on Windows is a DialogChooser when standard input is
// a console and the line chooser when it is redirected.
#pragma once

#include <windows.h>

#include <commdlg.h>

#include <string>

#include "driver/file_chooser.h"

namespace quorvanta {

// Capacity of the path buffer, the terminating zero included.
inline constexpr DWORD kChooserBufferSize = 1024;
// 0x80C.
inline constexpr DWORD kChooserFlags = OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;

// Fills `request` for one dialog: zeroes it, then sets the fields above,
// with `owner` as the owner window. `buffer` must have kChooserBufferSize
// bytes; `title` and `buffer` must outlive the request.
void chooser_fill_request(OPENFILENAMEA& request, char* buffer, const char* title, HWND owner);

// Where a window of `dialog`'s size goes to be centred on `console`: its new
// top-left corner, moved into `work_area` as far as it fits there (its
// top-left corner stays inside when it is larger).
POINT chooser_centred_position(const RECT& dialog, const RECT& console, const RECT& work_area);

using ChooserDialog = BOOL(WINAPI*)(LPOPENFILENAMEA request);
struct ChooserDialogs {
  ChooserDialog open;
  ChooserDialog save;
};
// Makes `replacement` the dialogs in use (GetOpenFileNameA and
// GetSaveFileNameA at start) and returns the ones it replaces.
ChooserDialogs chooser_install_dialogs(ChooserDialogs replacement);

// The chooser for a person at a console. A proposed name longer than the
// buffer holds is offered cut to its first 1023 bytes; `path` changes only
// when the dialog reports a choice.
class DialogChooser final : public FileChooser {
 public:
  bool choose_open(std::string& path, const std::string& title) override;
  bool choose_save(std::string& path, const std::string& title) override;
};

}  // namespace quorvanta
