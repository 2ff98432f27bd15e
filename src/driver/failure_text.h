// A failure as the interactive tool says it: one message, whole, its line
// ends included, the name in it shown through display_name. Shown with
// `fatal_text`.
//
// The texts are the tool's own and never change: "READ FAILURE!\n",
// "These files have nothing much in common\n", "'Old' file is different
// from the one used to create this patch\n", "\"%s\" is not a valid
// Quorvanta file.\n" and the others. A patch whose new name has no closing
// "|" is refused with "\n\"%s\" is not a valid Quorvanta file.\n": it is said
// right after the orig-file line, which has no line end of its own.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvanta {

std::string failure_text(const Error& error);

}  // namespace quorvanta
