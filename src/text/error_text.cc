/*
 * Keeps an ErrorText in one consistent state. Each setter first clears the old text, freeing it
 * only when owned, then stores either a fixed literal or a malloc'd text it now owns. The false
 * returns let callers end with `return error_text_...`.
 */
#include "text/error_text.h"

#include <cstdlib>
#include <cstring>

#include "text/message.h"

namespace quorl {

bool error_text_set(ErrorText* error, const char* fixed) {
  error_text_clear(error);
  error->text = const_cast<char*>(fixed);
  return false;
}

bool error_text_format(ErrorText* error, const char* out_of_memory, const char* format,
                       std::initializer_list<FormatArg> args) {
  char* text = format_owned(format, args);
  // When formatting cannot allocate, the fixed out-of-memory text is stored instead, so the error
  // still carries a text.
  if (text == nullptr) return error_text_set(error, out_of_memory);
  error_text_adopt(error, text);
  return false;
}

void error_text_adopt(ErrorText* error, char* owned) {
  error_text_clear(error);
  error->text = owned;
  // Adopting null leaves no text and nothing owned.
  error->owned = owned != nullptr;
}

bool error_text_copy(ErrorText* error, const char* out_of_memory, const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr) return error_text_set(error, out_of_memory);
  error_text_adopt(error, copy);
  return false;
}

void error_text_clear(ErrorText* error) {
  if (error->owned) std::free(error->text);
  error->text = nullptr;
  error->owned = false;
}

}  // namespace quorl
