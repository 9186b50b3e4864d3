// The error text a user reads: fixed or composed, in one small type.
#pragma once

#include <initializer_list>

#include "text/format.h"

namespace quorl {

/// A text that is either fixed (a literal, never freed) or composed (owned). All zeros means no
/// text, so it may sit in memory from calloc; for the same reason it has no destructor: whoever
/// holds it calls error_text_clear.
struct ErrorText {
  char* text;
  bool owned;
};

/// Replaces the text with a fixed one. Always returns false, for `return error_text_set(...)`.
bool error_text_set(ErrorText* error, const char* fixed);

/// Replaces the text with `format` filled from `args`; `out_of_memory` (fixed) when the text
/// cannot be allocated. Always returns false.
bool error_text_format(ErrorText* error, const char* out_of_memory, const char* format,
                       std::initializer_list<FormatArg> args);

/// Replaces the text with `owned`, which was allocated with malloc and is freed with the text.
void error_text_adopt(ErrorText* error, char* owned);

/// Frees an owned text and forgets it.
void error_text_clear(ErrorText* error);

/// Replaces the text with a copy of `text` (owned); `out_of_memory` (fixed) when the copy
/// cannot be allocated. For a text that does not outlive the caller. Always returns false.
bool error_text_copy(ErrorText* error, const char* out_of_memory, const char* text);

/// The text, or "" when there is none: for a message or a record that always has a text.
inline const char* error_text_or_empty(const ErrorText& error) {
  return error.text != nullptr ? error.text : "";
}

/// An ErrorText held by a scope: cleared when the scope ends, on every path out of it.
class ScopedErrorText {
 public:
  ScopedErrorText() = default;
  ~ScopedErrorText() { error_text_clear(&error_); }
  ScopedErrorText(const ScopedErrorText&) = delete;
  ScopedErrorText& operator=(const ScopedErrorText&) = delete;

  /// The held text, for an out-parameter.
  ErrorText* get() { return &error_; }
  /// The text, or "" when there is none.
  const char* text() const { return error_text_or_empty(error_); }

 private:
  ErrorText error_{};
};

}  // namespace quorl
