// Which of its two jobs the interactive program does, from its own name.
#pragma once

#include <string_view>

namespace quorvanta {

enum class Mode { create, apply };

// Create mode when the last ten bytes of `program_name` are exactly
// "create.exe", "Create.exe" or "CREATE.EXE"; apply mode otherwise (also for
// a name shorter than ten bytes). Whatever comes before does not matter.
Mode select_mode(std::string_view program_name);

// The banner each mode starts with.
const char* mode_banner(Mode mode);

}  // namespace quorvanta
