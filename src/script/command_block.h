// Command blocks of jobs and steps: the command lines a build machine runs.
#pragma once

#include "script/tokenizer.h"

namespace quorl {

// Modifiers after "command" and "commands".
bool command_modifier_complete_with_error(Tokenizer* tokenizer);  ///< "complete with error"
bool command_modifier_break_on_error(Tokenizer* tokenizer);       ///< "break on error"
bool command_modifier_ignore_error(Tokenizer* tokenizer);         ///< "ignore error"

}  // namespace quorl
