// An error text that a block's handlers leave in its context: fixed or owned.
#pragma once

#include <initializer_list>

#include "text/format.h"

namespace quorl {

/// A text and whether it must be freed. Zero-initialised means no text.
struct BlockError {
  char* text;
  bool owned;
};

/// Replaces the text with a fixed one. Always returns false, for `return block_error_set(...)`.
bool block_error_set(BlockError* error, const char* text);

/// Replaces the text with `format` filled from `args`; `out_of_memory` (fixed) when the text
/// cannot be allocated. Always returns false.
bool block_error_format(BlockError* error, const char* out_of_memory, const char* format,
                        std::initializer_list<FormatArg> args);

/// Frees an owned text and forgets it.
void block_error_clear(BlockError* error);

}  // namespace quorl
