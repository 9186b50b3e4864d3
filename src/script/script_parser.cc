/*
 * Wraps one heap-allocated tokenizer. The constructor leaves tokenizer_ null when allocation or
 * init fails, read feeds the script and closes its blocks, and load turns a failure into an
 * ErrorText for the caller.
 */
#include "script/script_parser.h"

#include <cstdlib>

#include "script/block_frame.h"

namespace quorl {

ScriptParser::ScriptParser(Script* script, const BlockDescriptor* top_level) {
  auto* tokenizer = static_cast<Tokenizer*>(std::malloc(sizeof(Tokenizer)));
  if (tokenizer == nullptr) return;
  // A failed init is still released before the memory is freed.
  if (!init_tokenizer(tokenizer, script, top_level)) {
    release_tokenizer(tokenizer);
    std::free(tokenizer);
    return;
  }
  tokenizer_ = tokenizer;
}

ScriptParser::~ScriptParser() {
  if (tokenizer_ == nullptr) return;
  release_tokenizer(tokenizer_);
  std::free(tokenizer_);
}

bool ScriptParser::read(const SegmentedPath* base_directory, const char* path) {
  // close_all_blocks runs only after a successful read; blocks left open on failure are released
  // by the destructor.
  return tokenizer_ != nullptr && read_script(tokenizer_, base_directory, path) &&
         close_all_blocks(tokenizer_);
}

bool ScriptParser::load(const SegmentedPath* base_directory, const char* path, ErrorText* error) {
  if (read(base_directory, path)) return true;
  if (tokenizer_ == nullptr) return error_text_set(error, "Insufficient memory");
  // The composed text always ends up as the reader's own error: hand it over whole.
  const char* text = parse_error_text(tokenizer_);
  // When the text is the reader's own buffer, ownership moves by struct copy: error's old text is
  // cleared first, and the reader's is emptied so the destructor does not free it as well. Any
  // other text is copied.
  if (tokenizer_->error.text == text) {
    error_text_clear(error);
    *error = tokenizer_->error;
    tokenizer_->error = ErrorText{};
    return false;
  }
  return error_text_set(error, text);
}

bool load_script(Script* script, const SegmentedPath* base_directory, const char* path,
                 ErrorText* error) {
  // The parser, and with it the reader, lives only for this call.
  ScriptParser parser(script);
  return parser.load(base_directory, path, error);
}

}  // namespace quorl
