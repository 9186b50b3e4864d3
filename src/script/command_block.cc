#include "script/command_block.h"

#include "script/block_frame.h"

namespace quorl {

bool command_modifier_complete_with_error(Tokenizer* t) { return refuse_content(t, "Command"); }
bool command_modifier_break_on_error(Tokenizer* t) { return refuse_content(t, "Command"); }
bool command_modifier_ignore_error(Tokenizer* t) { return refuse_content(t, "Command"); }

}  // namespace quorl
