// The block framework: a stack of open blocks, driven by indentation, dispatching lines.
#pragma once

#include "script/keyword_table.h"
#include "script/tokenizer.h"

namespace quorl {

/// One kind of block: the keywords its content lines may begin with and its handlers.
struct BlockDescriptor {
  /// Keywords of content lines; null sends every line to `line_handler`.
  const KeywordTransition* keyword_table;
  /// A content line that matches no keyword.
  KeywordHandler line_handler;
  /// The block ends: check it and hand its result on. False stops the parse.
  bool (*close_handler)(Tokenizer* tokenizer);
  /// Frees what the block's context still owns; runs after close and when a parse stops early.
  void (*release_handler)(Tokenizer* tokenizer);
  /// The text the block's handlers left in `context`; called with null when the context could
  /// not be had (then the kind's out-of-memory text). Null or empty when there is none.
  const char* (*error_text_handler)(const void* context);
};

/// Pushes a block for `context` at the current line's indentation and marks that this line
/// opened a block. False when four blocks are open already.
[[nodiscard]] bool open_block(Tokenizer* tokenizer, void* context,
                              const BlockDescriptor* descriptor);

/// Ends the current line: skips it when blank or a comment, closes blocks the indentation
/// leaves, dispatches it and resets the line state. False stops the parse.
[[nodiscard]] bool end_of_line(Tokenizer* tokenizer);

/// Runs the close handler of every open block, innermost first; stops at the first failure.
[[nodiscard]] bool close_all_blocks(Tokenizer* tokenizer);

/// Runs the release handler of every open block, innermost first, and pops them all but the
/// bottom one, whose handler runs too.
void release_all_blocks(Tokenizer* tokenizer);

/// The text describing why the parse failed: the reader's own error, or the texts of the open
/// blocks (innermost first, joined by "; ") with the file and statement line behind them.
/// Owned by the tokenizer.
const char* parse_error_text(Tokenizer* tokenizer);


}  // namespace quorl
