// Parameter expansions inside command lines: a name between "<" and ">" with options, and the
// checks made on a whole command once all its lines are read.
#pragma once

#include <cstdint>

#include "script/tokenizer.h"

namespace quorl {

struct CommandContext;

/// Reads the expansion whose "<" is at line index `opening` into the piece `context->expanding`
/// of the current command. On success the keyword position is on the closing ">"; on failure
/// the text is in the context.
[[nodiscard]] bool parse_expansion(Tokenizer* tokenizer, CommandContext* context, uint32_t opening);

/// Checks the current command of `context` once all its lines are read: option combinations,
/// environment placement, "along" partners and the enumeration chain. Sets the command's
/// environment counts, its COMMAND_ENUMERATES flag and the pieces' links. Empties the within
/// map.
[[nodiscard]] bool check_command(CommandContext* context);

/// " <" or "<" right after the opening "<": an options list follows.
bool expansion_options(Tokenizer* tokenizer);
/// "," right after the opening "<": a name that begins with a comma.
bool expansion_next_option(Tokenizer* tokenizer);

// Options. Each handler also takes the longer spellings that share its keyword ("base names",
// "enumerates", "enumerate within ", "enumerate along" and so on).
bool expansion_option_base_name(Tokenizer* tokenizer);         ///< "base name", "base names"
bool expansion_option_directory_name(Tokenizer* tokenizer);    ///< "directory name(s)"
bool expansion_option_enumerate(Tokenizer* tokenizer);         ///< "enumerate", "enumerates"
bool expansion_option_enumerate_within(Tokenizer* tokenizer);  ///< "enumerate(s) within "
bool expansion_option_enumerate_along(Tokenizer* tokenizer);   ///< "enumerate(s) along"
bool expansion_option_environment(Tokenizer* tokenizer);       ///< "environment"
bool expansion_option_file_name(Tokenizer* tokenizer);         ///< "file name", "file names"
bool expansion_option_required(Tokenizer* tokenizer);          ///< "required"

}  // namespace quorl
