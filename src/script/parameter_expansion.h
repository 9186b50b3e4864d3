// Parameter expansions inside command lines: a name between "<" and ">" with options.
#pragma once

#include "script/tokenizer.h"

namespace quorl {

/// " <" or "<" right after the opening "<": an options list follows.
bool expansion_options(Tokenizer* tokenizer);
/// "," in an options list: the next option follows.
bool expansion_next_option(Tokenizer* tokenizer);

// Options.
bool expansion_option_base_name(Tokenizer* tokenizer);         ///< "base name", "base names"
bool expansion_option_directory_name(Tokenizer* tokenizer);    ///< "directory name(s)"
bool expansion_option_enumerate(Tokenizer* tokenizer);         ///< "enumerate", "enumerates"
bool expansion_option_enumerate_within(Tokenizer* tokenizer);  ///< "enumerate(s) within "
bool expansion_option_enumerate_along(Tokenizer* tokenizer);   ///< "enumerate(s) along"
bool expansion_option_environment(Tokenizer* tokenizer);       ///< "environment"
bool expansion_option_file_name(Tokenizer* tokenizer);         ///< "file name", "file names"
bool expansion_option_required(Tokenizer* tokenizer);          ///< "required"

}  // namespace quorl
