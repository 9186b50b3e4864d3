// File sets: lists of file paths as written in a script, and the blocks that fill them.
#pragma once

#include <cstdint>
#include <string>

#include "script/file_texts.h"
#include "script/script.h"
#include "script/tokenizer.h"
#include "text/error_text.h"
#include "text/segmented_path.h"

namespace quorl {

/// One file of a list as text: until its job is prepared the path as written (the script's
/// directory, "/" and the line: the directory is kept once per script, the entry holds the line
/// and the directory's number); in a prepared job its normalised segments below the job's root
/// joined by "/". A build holds hundreds of thousands of them, so the segments are split only
/// while a job is prepared or runs.
struct FileEntry {
  FileTextId text_id;  // kept once however many entries name it
  uint32_t flags;      // PATH_ABSOLUTE, PATH_WIDE, the FILE_ flags and the directory number

  /// The text: `length()` bytes and a zero byte (two, for 16-bit units).
  const char* text() const { return file_text_data(text_id); }
  uint32_t length() const { return file_text_length(text_id); }
};

/// The text is split at "\" as well as at "/".
constexpr uint32_t FILE_BACKSLASH_SEPARATES = 0x01000000;
/// A prepared entry whose last segment is empty (a trailing separator, or the root alone).
constexpr uint32_t FILE_EMPTY_LAST = 0x02000000;
/// The number (plus one) of the script directory that the text follows, in these bits.
constexpr uint32_t FILE_DIRECTORY_MASK = 0x00FFFFF0;
constexpr uint32_t FILE_DIRECTORY_SHIFT = 4;

/// The path of an entry as written (not yet prepared): its directory, "/" and its text.
std::string file_entry_text(const FileEntry& entry);

/// A list of file paths: a top-level file list (kind BLOCK_FILE_LIST) or one of a job's
/// inputs, outputs and failed outputs. Zero-initialised plus file_list_init is empty.
struct FileList {
  BlockRecord record;
  uint32_t capacity;
  uint32_t count;
  uint32_t sorted_count;   // the files `sorted` points at: while a job is prepared, the unique ones
  FileEntry* entries;      // in script order; after preparation sorted, unique, below the root
  // The entries split, while the job is prepared or runs; else null. The same block holds
  // `sorted` after them: a build holds hundreds of thousands of lists, and one pointer each
  // is what most of them ever need.
  SegmentedPath* paths;

  /// While `paths` is there: the files in order, pointers into `paths`; else null.
  SegmentedPath** sorted() const {
    return paths != nullptr ? reinterpret_cast<SegmentedPath**>(paths + count) : nullptr;
  }
  /// The end of `sorted`.
  SegmentedPath** sorted_end() const { return sorted() + sorted_count; }
};

/// Makes `set` empty, of kind BLOCK_FILE_LIST.
void file_list_init(FileList* set);

/// Frees the entries (their texts are kept), the split paths and the sorted array.
void file_list_release(FileList* set);

/// Frees the split paths and the sorted array; the entries stay.
void file_list_release_paths(FileList* set);

/// Splits `entry`, as written (not yet prepared), into `path` (empty, from path_init), whose
/// segments point into the entry's text. False when memory is short; the caller releases the
/// path either way.
[[nodiscard]] bool file_entry_split(const FileEntry& entry, SegmentedPath* path);

/// True when `entry` is a line of the script whose kept directory is `directory` (from
/// kept_script_directory), written already normalised: narrow, relative, no "\\", no empty,
/// "." or ".." segment. Prepared below that directory, its text is then its own as written.
bool file_entry_plain_below(const FileEntry& entry, const SegmentedPath* directory);

/// Makes the text of `entry` the segments of `path` joined by "/" and takes the path's flags.
/// False when memory is short.
[[nodiscard]] bool file_entry_store(FileEntry* entry, const SegmentedPath* path);

/// Splits every entry of `set` into `paths` and points `sorted` at them in entry order: the
/// entries as written (`prepared` false), or those of a prepared job. False when memory is
/// short; the set then holds what was split, which file_list_release_paths frees.
[[nodiscard]] bool file_list_split(FileList* set, bool prepared);

/// Appends a copy of `text`, to be split at "/" (and at "\\" too when `separators` holds it).
/// False when memory is short; the set is unchanged then.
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

/// The directory of the script being read as a path, kept once for every job of its scripts
/// until the process ends. Null when memory is short.
const SegmentedPath* kept_script_directory(Tokenizer* tokenizer);

/// The first `depth` segments of `path` (one from kept_script_directory or from this call), kept
/// once for every job whose root it is until the process ends. Main thread only. Null when
/// memory is short.
const SegmentedPath* kept_directory_prefix(const SegmentedPath* path, uint32_t depth);

}  // namespace quorl
