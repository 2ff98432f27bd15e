// Names and paths as they may be shown on a terminal.
//
// A name can come from a patch someone else made, from a script or from the
// user; shown raw, a control byte in it could move the cursor, rename the
// window or recolour everything after it. Every message that shows such a
// name shows `display_name(name)` instead.
#pragma once

#include <string>
#include <string_view>

namespace quorvanta {

// `name` as valid UTF-8 that holds no control: every character (as
// common/utf8.h reads them) shown as it is ("é", "日本"), except the C0
// controls (0x00-0x1F), DEL (0x7F) and the C1 controls (U+0080-U+009F),
// each shown as one "?"; and every byte that is not part of a character
// (F8 80 80, a Latin-1 "é" alone, a sequence cut short) shown as one "?"
// too, since a terminal may take it as a control or join it to what
// follows.
std::string display_name(std::string_view name);

}  // namespace quorvanta
