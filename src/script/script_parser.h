// Reading a whole script in one call: the reader is set up, fed the file and every script it
// imports, its blocks closed and released, and the failure handed back as one composed text.
#pragma once

#include "script/script.h"
#include "script/tokenizer.h"
#include "script/top_level_block.h"
#include "text/error_text.h"
#include "text/segmented_path.h"

namespace quorl {

/// Owns the reader of one script (allocated: it is large, and imports nest readers by the
/// thousand) and releases it, with every block still open, when it goes.
class ScriptParser {
 public:
  /// A parser that reads into `script`, with `top_level` in the bottom frame. When memory is
  /// short there is no reader: ready() is false and load fails with "Insufficient memory".
  explicit ScriptParser(Script* script, const BlockDescriptor* top_level = &TOP_LEVEL_BLOCK);
  ~ScriptParser();
  ScriptParser(const ScriptParser&) = delete;
  ScriptParser& operator=(const ScriptParser&) = delete;

  /// Whether the reader could be had.
  bool ready() const { return tokenizer_ != nullptr; }

  /// Reads the script at `path` (resolved against `base_directory`) with everything it
  /// imports and closes every block. False with the composed text in the reader, where an
  /// importing reader takes it over (tokenizer_fail_after_nested).
  [[nodiscard]] bool read(const SegmentedPath* base_directory, const char* path);

  /// read, and on failure the composed text (see parse_error_text) handed to `error`.
  [[nodiscard]] bool load(const SegmentedPath* base_directory, const char* path, ErrorText* error);

  /// The reader, or null when it could not be had.
  Tokenizer* tokenizer() const { return tokenizer_; }

 private:
  Tokenizer* tokenizer_ = nullptr;
};

/// Reads the whole script at `path` (resolved against `base_directory`) into `script` with a
/// reader of its own. False with the composed error text in `error`.
[[nodiscard]] bool load_script(Script* script, const SegmentedPath* base_directory, const char* path,
                               ErrorText* error);

}  // namespace quorl
