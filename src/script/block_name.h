// The names of top-level blocks: taken from the rest of the opening line, unique per map.
#pragma once

#include "runtime/string_map.h"
#include "script/named_blocks.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// A block kind's texts for a missing name, a name in use ("{0}" is the name) and no memory.
struct BlockNameTexts {
  const char* no_name;
  const char* in_use;
  const char* out_of_memory;
};

/// The rest of the line after the keyword that opened the block, trailing blanks removed.
CountedText block_name_text(const Tokenizer* tokenizer);

/// Copies the block's name into `*name` (owned by the caller) after checking that it is not
/// empty and not a key of `map`. False with the text in `error`.
[[nodiscard]] bool take_free_name(const Tokenizer* tokenizer, const StringMap* map,
                                  const BlockNameTexts& texts, ErrorText* error, char** name);

/// Copies the block's name into `*name`, the name field of `record`, and adds `record` to
/// `blocks` unless a block of that name is there. On success `blocks` owns the record and its
/// name; on failure the record stays the caller's and `*name` is null.
[[nodiscard]] bool add_named_block(const Tokenizer* tokenizer, NamedBlocks* blocks,
                                   BlockRecord* record, const BlockNameTexts& texts,
                                   ErrorText* error, char** name);

}  // namespace quorl
