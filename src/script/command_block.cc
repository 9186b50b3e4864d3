/*
 * Reads command blocks into a CommandOwner's drafts. open_command_block opens the block and
 * requires a modifier after the keyword. Each line inside starts a command carrying that modifier
 * and opens a nested argument block whose lines continue it. read_pieces cuts each line at every
 * "<" and lets parse_expansion read the expansion. Closing the argument block checks the command;
 * closing the command block rejects an empty block and marks its last command.
 */
#include "script/command_block.h"

#include <algorithm>
#include <string_view>

#include "script/block_frame.h"
#include "script/keyword_tables.h"
#include "script/parameter_expansion.h"
#include "script/step_block.h"

namespace quorl {
namespace {

CommandContext* context_of(Tokenizer* t) {
  return static_cast<CommandContext*>(tokenizer_context(t));
}

std::string_view line_view(const Tokenizer* t, uint32_t from, uint32_t to) {
  return {t->line + from, to - from};
}

uint32_t skip_blanks(const Tokenizer* t, uint32_t p) {
  while (p < t->line_length && t->line[p] == ' ') ++p;
  return p;
}

// Splits the line into pieces of the current command: literal text up to each "<", with the
// expansion after it attached to that text's piece.
bool read_pieces(Tokenizer* t, CommandContext* context, bool continuation) {
  // Example: "cc <src> -o <out>" gives the piece "cc " with src and the piece " -o " with out, and
  // no trailing piece; a line without "<" gives one piece with no parameter.
  CommandOwner* owner = context->owner;
  std::vector<CommandPiece>& pieces = owner->commands[context->current].pieces;
  uint32_t flags = continuation ? PIECE_CONTINUATION : 0;
  uint32_t text_start = 0;
  for (uint32_t p = 0; p < t->line_length; ++p) {
    if (t->line[p] != '<') continue;
    pieces.push_back({owner->store_text(line_view(t, text_start, p)), nullptr, NO_PIECE,
                      NO_PIECE, NO_PIECE, flags});
    flags = 0;
    // parse_expansion reads the expansion into the piece at `expanding` and leaves the keyword
    // position on the closing ">", where the scan resumes.
    context->expanding = static_cast<uint32_t>(pieces.size() - 1);
    if (!parse_expansion(t, context, p)) return false;
    p = t->keyword_position;  // on the closing ">"
    text_start = p + 1;
  }
  // A line that ends with an expansion has no empty piece behind it.
  if (text_start < t->line_length) {
    pieces.push_back({owner->store_text(line_view(t, text_start, t->line_length)), nullptr,
                      NO_PIECE, NO_PIECE, NO_PIECE, flags});
  }
  return true;
}

bool continue_command(Tokenizer* t) { return read_pieces(t, context_of(t), true); }

// Runs once a command's continuation lines end, so check_command sees the whole command.
bool close_argument_block(Tokenizer* t) { return check_command(context_of(t)); }

// The argument block shares the command block's context; its texts show through that block.
const BlockDescriptor COMMAND_ARGUMENT_BLOCK = {nullptr, continue_command, close_argument_block,
                                                nullptr, nullptr};

bool new_command(Tokenizer* t) {
  CommandContext* context = context_of(t);
  // The argument block opens first so that the deeper lines after this one continue this command.
  if (!open_block(t, context, &COMMAND_ARGUMENT_BLOCK)) return false;
  std::vector<CommandDraft>& commands = context->owner->commands;
  // Starts from a recycled piece list; there are no environment pieces yet, so the map takes one
  // byte, and the flags are the block's modifier.
  commands.push_back({context->owner->take_pieces(), 0, 1, context->modifier});
  context->current = static_cast<uint32_t>(commands.size() - 1);
  ++context->block_commands;
  return read_pieces(t, context, false);
}

bool close_command_block(Tokenizer* t) {
  CommandContext* context = context_of(t);
  // Refuses a block in which no line started a command.
  if (context->block_commands == 0) {
    return error_text_set(&context->error, "Command block cannot be empty");
  }
  // `current` is the command read last, since each new command sets it.
  context->owner->commands[context->current].flags |= COMMAND_LAST_IN_BLOCK;
  return true;
}

void release_command_block(Tokenizer* t) {
  CommandContext* context = context_of(t);
  // Resets the per-block state so that a later command block on the same context starts with no
  // count and no modifier.
  context->block_commands = 0;
  context->modifier = 0;
}

const char* command_error_text(const void* context) {
  return context != nullptr ? static_cast<const CommandContext*>(context)->error.text : nullptr;
}

const BlockDescriptor COMMAND_BLOCK = {nullptr, new_command, close_command_block,
                                       release_command_block, command_error_text};

bool unknown_modifier(Tokenizer* t, uint32_t from) {
  CommandContext* context = context_of(t);
  // Reports the rest of the line from its first nonblank byte at or after `from`.
  const CountedText rest = line_from(t, skip_blanks(t, from));
  return error_text_format(&context->error, context->out_of_memory,
                            "Unknown command block parameter: {0}", {counted_arg(rest)});
}

bool no_modifier_matched(Tokenizer* t) { return unknown_modifier(t, context_of(t)->option_start); }

// The modifier's keyword ends at the keyword position; one "s" and blanks may follow.
bool set_modifier(Tokenizer* t, uint32_t flag) {
  // Accepts, for example, "ignore error" or "ignore errors" followed only by blanks; any other
  // text is reported from the byte after the keyword and its "s".
  uint32_t p = t->keyword_position + 1;
  if (p < t->line_length && t->line[p] == 's') ++p;
  if (skip_blanks(t, p) < t->line_length) return unknown_modifier(t, p);
  context_of(t)->modifier = flag;
  return true;
}

}  // namespace

void init_command_context(CommandContext* context, CommandOwner* owner, const Step* step,
                          const char* out_of_memory) {
  context->owner = owner;
  context->step = step;
  context->out_of_memory = out_of_memory;
}

bool open_command_block(Tokenizer* t, CommandContext* context) {
  // The block opens before the modifier check so that the error is reported through this block's
  // context.
  if (!open_block(t, context, &COMMAND_BLOCK)) return false;
  const uint32_t p = skip_blanks(t, t->keyword_position + 1);
  if (p >= t->line_length) {
    return error_text_set(&context->error, "No parameters provided for command block");
  }
  context->option_start = p;
  // Moves the keyword position to the first modifier byte so that the modifier table matches from
  // there.
  t->keyword_position = p;
  return match_keywords(t, COMMAND_MODIFIER_KEYWORDS, no_modifier_matched);
}

const char* resolve_parameter(CommandContext* context, std::string_view name) {
  // In a job the name is interned into the script's shared names, so equal names share one pointer
  // and later compare by address.
  if (context->step == nullptr) return context->owner->texts->names.intern(name);
  const std::vector<const char*>& parameters = context->step->parameters;
  const auto found = std::find_if(parameters.begin(), parameters.end(),
                                  [name](const char* parameter) { return name == parameter; });
  // Null for a name the step did not declare.
  return found != parameters.end() ? *found : nullptr;
}

bool command_modifier_complete_with_error(Tokenizer* t) {
  return set_modifier(t, COMMAND_COMPLETE_WITH_ERROR);
}
bool command_modifier_break_on_error(Tokenizer* t) { return set_modifier(t, COMMAND_BREAK_ON_ERROR); }
bool command_modifier_ignore_error(Tokenizer* t) { return set_modifier(t, COMMAND_IGNORE_ERROR); }

}  // namespace quorl
