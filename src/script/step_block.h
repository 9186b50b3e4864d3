// The step block: a reusable, parameterised list of commands.
#pragma once

#include <vector>

#include "script/command.h"
#include "script/command_block.h"
#include "script/script.h"
#include "script/step_include.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// A step (kind BLOCK_STEP). Complete when its block closes; inclusions copy it.
struct Step {
  BlockRecord record;
  char* name;                           // the key of its `named_blocks` entry
  std::vector<const char*> parameters;  // declared names in order, in the owner's text area
  CommandOwner owner;                   // commands, their texts and environment names
};

/// The context of a step block and of the blocks opened in it.
struct StepContext {
  Step* step;
  bool step_added;            // `named_blocks` owns the step
  bool parameter_block_seen;  // a second one is refused
  CommandContext commands;
  IncludeContext include;
  ErrorText general;
  ErrorText parameter;  // the parameter block's text
};

/// How the named blocks name a step and destroy it with its name.
extern const NamedBlockKind STEP_BLOCK_KIND;

/// "step ": opens a step block and names it.
bool open_step_block(Tokenizer* tokenizer);

// Keywords of a step's content lines.
bool step_keyword_parameter(Tokenizer* tokenizer);     ///< "parameter"
bool step_keyword_command(Tokenizer* tokenizer);       ///< "command ", "commands "
bool step_keyword_include_step(Tokenizer* tokenizer);  ///< "include step " and its spellings

}  // namespace quorl
