/*
 * Holds one error text in a BlockError and frees any owned text before it is replaced, so a fixed
 * text is never freed.
 */
#include "script/block_error.h"

#include <cstdlib>

#include "text/message.h"

namespace quorl {

bool block_error_set(BlockError* error, const char* text) {
  block_error_clear(error);
  error->text = const_cast<char*>(text);
  return false;
}

bool block_error_format(BlockError* error, const char* out_of_memory, const char* format,
                        std::initializer_list<FormatArg> args) {
  char* text = format_owned(format, args);
  // On a failed allocation, the fixed out-of-memory text replaces the old text.
  if (text == nullptr) return block_error_set(error, out_of_memory);
  // Cleared only after formatting, so args may still point into the old text.
  block_error_clear(error);
  error->text = text;
  error->owned = true;
  return false;
}

void block_error_clear(BlockError* error) {
  if (error->owned) std::free(error->text);
  error->text = nullptr;
  error->owned = false;
}

}  // namespace quorl
