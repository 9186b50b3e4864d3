// The import statement: reads another script into the same Script.
#pragma once

#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// The context of an import block.
struct ImportContext {
  char* path_text;       // the imported script's normalised absolute path
  ErrorText general;
  bool imported_before;  // the script was read already: the import does nothing
};

/// "import ": opens an import block for the path after the keyword.
bool open_import_block(Tokenizer* tokenizer);

}  // namespace quorl
