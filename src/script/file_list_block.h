// The file list block: a named list of files that jobs, other lists and data blocks include.
#pragma once

#include "script/file_set.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// A file list block: the list and its name. A job's lists have no name, so a named one keeps
/// it beside the list rather than in it.
struct NamedFileList {
  FileList list;  // first: the record in `named_blocks`
  char* name;
};

/// How the named blocks name a file list block and destroy it with its name.
extern const NamedBlockKind FILE_LIST_BLOCK_KIND;

/// The context of a file list block.
struct FileListContext {
  FileSetContext set;  // first, so the sub-blocks' context is this record too
  NamedFileList* list;
  bool list_added;  // `named_blocks` owns the list
  ErrorText general;
};

/// "file list ": opens a file list block and names it.
bool open_file_list_block(Tokenizer* tokenizer);

// Keywords of a file list's content lines.
bool file_list_keyword_include(Tokenizer* tokenizer);  ///< "include"
bool file_list_keyword_file(Tokenizer* tokenizer);     ///< "file"

}  // namespace quorl
