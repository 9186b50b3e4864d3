// What may follow a keyword that opens a parameterless block.
#pragma once

#include "script/tokenizer.h"

namespace quorl {

/// How the rest of a line after a keyword reads.
enum class KeywordRest {
  END,         ///< nothing, or only blanks (after an optional plural "s")
  PARAMETERS,  ///< blanks, then more text
  JOINED,      ///< another character directly after the keyword (or its "s")
};

/// Reads the rest of the line after the keyword that ends at the keyword position: one "s"
/// may follow directly, then blanks to the end of the line.
KeywordRest plural_keyword_rest(const Tokenizer* tokenizer);

/// After a keyword that opened a parameterless list: true when nothing follows it; false with
/// `parameters_text` in `*error` when parameters do; otherwise what `joined` makes of the line.
[[nodiscard]] bool list_keyword_rest(Tokenizer* tokenizer, ErrorText* error,
                                     const char* parameters_text, bool (*joined)(Tokenizer*));

}  // namespace quorl
