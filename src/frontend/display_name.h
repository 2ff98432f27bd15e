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

// `name` with every byte or character that a terminal could take as a
// control shown as "?": the C0 controls (0x00-0x1F), DEL (0x7F), the C1
// controls U+0080-U+009F written in UTF-8 (C2 80 - C2 9F, one "?" each), and
// the bytes 0x80-0x9F that are not part of a valid UTF-8 character (which an
// 8-bit terminal reads as C1 controls). Valid UTF-8 ("é", "日本") and every
// other byte are shown as they are.
std::string display_name(std::string_view name);

}  // namespace quorvanta
