// The data block: named values and paths that jobs include.
#pragma once

#include "script/block_error.h"
#include "script/script.h"
#include "script/tokenizer.h"

namespace quorl {

/// A data block (kind BLOCK_DATA).
struct DataBlock {
  BlockRecord record;
  char* name;  // the key of its `named_blocks` entry
};

/// The context of a data block.
struct DataContext {
  DataBlock* data;
  bool data_added;  // `named_blocks` owns the block
  BlockError general;
};

/// "data ": opens a data block and names it.
bool open_data_block(Tokenizer* tokenizer);

// Keywords of a data block's content lines.
bool data_keyword_include(Tokenizer* tokenizer);  ///< "include"
bool data_keyword_value(Tokenizer* tokenizer);    ///< "value"
bool data_keyword_path(Tokenizer* tokenizer);     ///< "path"
/// " with name " and "s with name " after "include".
bool data_include_with_name(Tokenizer* tokenizer);

}  // namespace quorl
