// File sets: lists of file paths as written in a script, and the blocks that fill them.
#pragma once

#include <cstdint>

#include "script/script.h"
#include "script/tokenizer.h"
#include "text/error_text.h"
#include "text/segmented_path.h"

namespace quorl {

/// A list of file paths: a top-level file list (kind BLOCK_FILE_LIST) or one of a job's
/// inputs, outputs and failed outputs. Zero-initialised plus file_list_init is empty.
struct FileList {
  BlockRecord record;
  char* name;              // the key of its `named_blocks` entry; null in a job
  SegmentedPath* entries;  // in script order; each owns its text (the `text` member)
  SegmentedPath** sorted;  // filled by job preparation: pointers into `entries`
  SegmentedPath** sorted_end;
  uint32_t capacity;
  uint32_t count;
};

/// Makes `set` empty, of kind BLOCK_FILE_LIST.
void file_list_init(FileList* set);

/// Frees every entry with its text and cells, and the sorted array.
void file_list_release(FileList* set);

/// Appends a copy of `text` split at any of `separators` (NUL-terminated). False when memory
/// is short; the set is unchanged then.
[[nodiscard]] bool file_list_append(FileList* set, const char* text, uint32_t length,
                                   const char* separators);

/// The context of the blocks that fill a file set: its entries block and its include block. A
/// file list block holds one; a job embeds one and points `target` at the set it opens.
struct FileSetContext {
  FileList* target;
  ErrorText file;     // left by the file entries block
  ErrorText include;  // left by the file list include block
};

/// Frees the context's texts.
void file_list_context_release(FileSetContext* context);

/// Opens a block whose lines are file entries, appended to `context->target`: each line is
/// relative to the script's directory, split at "/" and "\". False when no block can be
/// opened (the tokenizer has recorded why).
[[nodiscard]] bool open_file_entries(Tokenizer* tokenizer, FileSetContext* context);

/// Opens a block whose lines name file lists defined earlier; their entries are copied into
/// `context->target`. False when no block can be opened.
[[nodiscard]] bool open_file_list_include(Tokenizer* tokenizer, FileSetContext* context);

/// Makes `path` (empty, from path_init) the script's directory, "/" and `relative` (which does
/// not start with a separator) in a new text that the path owns, split at "/" and "\" exactly as
/// the whole text would be. The directory's segments are found once per script, not per path.
/// False when memory is short; the path may then hold a text and cells that the caller releases.
[[nodiscard]] bool split_script_relative(Tokenizer* tokenizer, CountedText relative,
                                         SegmentedPath* path);

/// Appends the script's directory, "/" and `line` as split_script_relative makes it. False when
/// memory is short; the set is unchanged then.
[[nodiscard]] bool file_list_append_relative(FileList* set, Tokenizer* tokenizer, CountedText line);

/// The directory of the script being read, as text without a trailing "/": empty for the root
/// directory, so that the directory, "/" and a relative path always make an absolute path.
CountedText script_directory_text(const Tokenizer* tokenizer);

}  // namespace quorl
