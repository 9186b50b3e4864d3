// The parsed build script.
#pragma once

#include "text/segmented_path.h"

namespace quorl {

/// Everything a script declares. Filled by parse_script.
struct Script {
  int placeholder = 0;
};

/// Makes `script` empty. False when memory is short.
[[nodiscard]] bool script_init(Script* script);
/// Frees the script's name tables.
void script_release(Script* script);

/// Reads the script at `script_path` (relative paths resolve against `current_directory`) and
/// closes every block still open at its end. False with `*error_text` (owned) set to the
/// reader's text, which carries its position.
[[nodiscard]] bool parse_script(Script* script, const SegmentedPath* current_directory,
                                const char* script_path, char** error_text);

}  // namespace quorl
