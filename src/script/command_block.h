// Command blocks of jobs and steps: the command lines a build machine runs.
#pragma once

#include <cstdint>
#include <vector>

#include "script/command.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

struct Step;

/// A name that a piece enumerates within: the outer enumeration is the one of `name`.
struct WithinEntry {
  const char* name;
  uint32_t piece;
};

/// The state of the command blocks of one job or step, and of the command being read.
struct CommandContext {
  CommandOwner* owner;
  const Step* step;           // names resolve to its parameters; null in a job (data members)
  const char* out_of_memory;  // the owner's out-of-memory text
  uint32_t current;           // index of the command being read
  uint32_t modifier;          // COMMAND_ flags of the open command block
  uint32_t block_commands;    // commands read in the open command block
  uint32_t expanding;         // index of the piece whose expansion is being read
  uint32_t expansion_start;   // line index after the "<" that opened it
  uint32_t option_start;      // line index where the option being read starts
  uint32_t option_end;        // line index of the "," or ">" that ended the last option
  std::vector<WithinEntry> within;
  ErrorText error;
};

/// Readies `context` for the commands of `owner`; `step` is null for a job.
void init_command_context(CommandContext* context, CommandOwner* owner, const Step* step,
                          const char* out_of_memory);

/// "command " and "commands " with the keyword position on the keyword's last byte: opens a
/// command block on `context` and reads the modifier that must follow.
bool open_command_block(Tokenizer* tokenizer, CommandContext* context);

/// The pointer a job or step uses for `name`: a step's declared parameter (null when it has
/// none of that name) or the job's interned name.
const char* resolve_parameter(CommandContext* context, std::string_view name);

// Modifiers after "command" and "commands".
bool command_modifier_complete_with_error(Tokenizer* tokenizer);  ///< "complete with error"
bool command_modifier_break_on_error(Tokenizer* tokenizer);       ///< "break on error"
bool command_modifier_ignore_error(Tokenizer* tokenizer);         ///< "ignore error"

}  // namespace quorl
