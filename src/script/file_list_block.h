// The file list block: a named list of files that jobs, other lists and data blocks include.
#pragma once

#include "script/file_set.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// The context of a file list block.
struct FileListContext {
  FileSetContext set;  // first, so the sub-blocks' context is this record too
  FileList* list;
  char* name;       // the list's key in `named_blocks`: a job's lists have none, so it is kept here
  bool list_added;  // `named_blocks` owns the list
  ErrorText general;
};

/// "file list ": opens a file list block and names it.
bool open_file_list_block(Tokenizer* tokenizer);

// Keywords of a file list's content lines.
bool file_list_keyword_include(Tokenizer* tokenizer);  ///< "include"
bool file_list_keyword_file(Tokenizer* tokenizer);     ///< "file"

}  // namespace quorl
