// The step block: a reusable, parameterised list of commands.
#pragma once

#include "script/block_error.h"
#include "script/script.h"
#include "script/tokenizer.h"

namespace quorl {

/// A step (kind BLOCK_STEP).
struct Step {
  BlockRecord record;
  char* name;  // the key of its `named_blocks` entry
};

/// The context of a step block.
struct StepContext {
  Step* step;
  bool step_added;  // `named_blocks` owns the step
  BlockError general;
};

/// "step ": opens a step block and names it.
bool open_step_block(Tokenizer* tokenizer);

// Keywords of a step's content lines.
bool step_keyword_parameter(Tokenizer* tokenizer);     ///< "parameter"
bool step_keyword_command(Tokenizer* tokenizer);       ///< "command ", "commands "
bool step_keyword_include_step(Tokenizer* tokenizer);  ///< "include step " and its spellings

}  // namespace quorl
