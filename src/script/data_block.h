// The data block: a named, reusable collection of values and paths.
#pragma once

#include "runtime/string_map.h"
#include "script/data_context.h"
#include "script/script.h"
#include "script/tokenizer.h"

namespace quorl {

/// A data block (kind BLOCK_DATA).
struct DataBlock {
  BlockRecord record;
  char* name;         // the key of its `named_blocks` entry
  StringMap members;  // member name -> DataMember
};

/// The context of a data block: the member context shared with its sub-blocks.
struct DataBlockContext {
  DataContext data;  // first, so the sub-blocks' context is this record too
  DataBlock* block;
  bool block_added;  // `named_blocks` owns the block
};

/// How the named blocks name a data block and destroy it with its name.
extern const NamedBlockKind DATA_BLOCK_KIND;

/// "data ": opens a data block and names it.
bool open_data_block(Tokenizer* tokenizer);

// Keywords of a data block's content lines.
bool data_keyword_include(Tokenizer* tokenizer);  ///< "include"
bool data_keyword_value(Tokenizer* tokenizer);    ///< "value"
bool data_keyword_path(Tokenizer* tokenizer);     ///< "path"
/// " with name " and "s with name " after "include".
bool data_include_with_name(Tokenizer* tokenizer);

}  // namespace quorl
