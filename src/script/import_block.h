// The import statement: reads another script into the same Script.
#pragma once

#include "script/block_error.h"
#include "script/tokenizer.h"

namespace quorl {

/// The context of an import block.
struct ImportContext {
  BlockError general;
};

/// "import ": opens an import block for the path after the keyword.
bool open_import_block(Tokenizer* tokenizer);

}  // namespace quorl
