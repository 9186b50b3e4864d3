// The script reader: a build script's bytes turned into logical lines with their indentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "script/utf8_validator.h"
#include "text/error_text.h"
#include "text/format.h"
#include "text/segmented_path.h"

namespace quorl {

struct Script;
struct BlockDescriptor;

constexpr uint32_t MAX_BLOCK_FRAMES = 4;
constexpr uint32_t SCRIPT_READ_BLOCK = 8192;
constexpr uint32_t LINE_BUFFER_STEP = 8192;

/// One open block: how it handles its lines, what it is building and how deep it is indented.
struct BlockFrame {
  const BlockDescriptor* descriptor;
  void* context;
  uint32_t indentation;
};

/// Where the reader stands inside a multi-byte sequence that may be a line end or a
/// byte-order mark.
enum class CharacterNode : uint8_t { ROOT, AFTER_C2, AFTER_E2, AFTER_E2_80, AFTER_EF, AFTER_EF_BB };

/// The reader's state for one script. Fields are read by the block framework and handlers.
struct Tokenizer {
  BlockFrame frames[MAX_BLOCK_FRAMES];
  BlockFrame* top;
  Script* script;

  SegmentedPath script_directory;  // segments point into path_text
  uint32_t directory_depth;
  bool directory_depth_known;
  char* path_text;  // the script's normalised absolute path, owned
  uint32_t directory_text_length;  // of its directory: the bytes before its last "/"
  uint32_t* directory_cuts;  // owned: offset and length of each segment of the directory text
  uint32_t directory_cut_count;  // split at "/" and "\" as file entries are; found on first use
  bool directory_cuts_known;

  ErrorText error;        // the first error
  size_t error_length;    // of an imported chain's text, composed in place; else 0
  size_t error_capacity;  // bytes allocated for that text
  bool has_error;

  int fd;
  Utf8Validator validator;
  CharacterNode node;

  char* line;  // content without indentation; always room for a NUL behind it
  uint32_t line_length;
  uint32_t line_capacity;
  uint32_t indentation;
  uint32_t keyword_position;
  uint32_t line_number;
  uint32_t statement_line;

  bool after_carriage_return;
  bool block_opened;
  bool inside_indentation;
  bool comment_line;

  // The context of a block that ended, kept by its kind for the next block of that kind in this
  // script, and the function that frees it with the reader.
  void* spare_context;
  void (*free_spare_context)(void* context);

  uint8_t read_buffer[SCRIPT_READ_BLOCK];
};

/// Prepares `tokenizer` to read into `script`, with `top_level` in the bottom frame. False when
/// memory is short. A whole script is read with ScriptParser or load_script
/// (script/script_parser.h), which own the reader and release it.
[[nodiscard]] bool init_tokenizer(Tokenizer* tokenizer, Script* script,
                                  const BlockDescriptor* top_level);

/// Resolves `path` against `base_directory`, reads the file and dispatches every line. False
/// with the error recorded (see parse_error_text).
[[nodiscard]] bool read_script(Tokenizer* tokenizer, const SegmentedPath* base_directory,
                               const char* path);

/// The line buffer's capacity for `needed` bytes and a NUL, grown from `capacity`: doubled, so
/// that a line of megabytes is copied a few times rather than once per step. 0 when no
/// capacity a line length can count holds them.
uint64_t grown_line_capacity(uint64_t capacity, uint64_t needed);

/// Releases every block still open, the buffers, the texts and the file.
void release_tokenizer(Tokenizer* tokenizer);

/// The number of segments of the directory that holds the script.
uint32_t script_directory_depth(Tokenizer* tokenizer);

/// The script's path for messages, or "unknown file" before it is known.
const char* tokenizer_path_text(const Tokenizer* tokenizer);

/// Records the first error: `format` gets the path text as {0}, `line` as {1} and `args` from
/// {2} on. Later calls keep the first text. Always returns false.
bool tokenizer_fail_at(Tokenizer* tokenizer, uint32_t line, const char* format,
                       std::initializer_list<FormatArg> args = {});

/// tokenizer_fail_at with the line being read.
inline bool tokenizer_fail(Tokenizer* tokenizer, const char* format,
                           std::initializer_list<FormatArg> args = {}) {
  return tokenizer_fail_at(tokenizer, tokenizer->line_number, format, args);
}

/// Records `nested`'s error text followed by `words` and this reader's position, as
/// tokenizer_fail_at would with "{2}, file {0}, line {1}" and the text and words as {2}. The
/// nested text is taken over and extended in place, so that a chain of thousands of readers
/// composes its message once rather than copying it at every level. False when memory is short
/// (nothing is recorded then) or when an error was recorded before.
[[nodiscard]] bool tokenizer_fail_after_nested(Tokenizer* tokenizer, Tokenizer* nested, const char* words,
                                               uint32_t line);

/// Records a fixed text as the first error. Always returns false.
bool tokenizer_fail_static(Tokenizer* tokenizer, const char* text);

/// The context of the innermost open block.
inline void* tokenizer_context(const Tokenizer* tokenizer) { return tokenizer->top->context; }

/// The current line as a counted text, from byte `from` to its end.
inline CountedText line_from(const Tokenizer* tokenizer, uint32_t from) {
  return {tokenizer->line + from, from < tokenizer->line_length ? tokenizer->line_length - from : 0};
}

}  // namespace quorl
