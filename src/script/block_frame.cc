#include "script/block_frame.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "text/message.h"

namespace quorl {
namespace {

constexpr const char* INVALID_INDENTION = "Invalid indention file {0}, line {1}";

void reset_line(Tokenizer* t) {
  t->line_length = 0;
  t->indentation = 0;
  t->keyword_position = 0;
  t->inside_indentation = true;
  t->comment_line = false;
}

// Closes and releases the innermost block and pops it. False when its close handler fails; the
// frame then stays for release_all_blocks.
bool close_top(Tokenizer* t) {
  const BlockDescriptor* descriptor = t->top->descriptor;
  if (descriptor->close_handler != nullptr && !descriptor->close_handler(t)) return false;
  if (descriptor->release_handler != nullptr) descriptor->release_handler(t);
  --t->top;
  return true;
}

// Closes the blocks that a line indented by `c` leaves. False on a failed close or when the
// line falls between two open levels.
bool close_left_blocks(Tokenizer* t, uint32_t c) {
  while (c < t->top->indentation) {
    t->block_opened = false;
    if (!close_top(t)) return false;
    if (t->top->indentation < c) return tokenizer_fail(t, INVALID_INDENTION);
  }
  return true;
}

bool dispatch(Tokenizer* t) {
  t->keyword_position = 0;
  const BlockDescriptor* descriptor = t->top->descriptor;
  if (descriptor->keyword_table != nullptr) {
    return match_keywords(t, descriptor->keyword_table, descriptor->line_handler);
  }
  t->statement_line = t->line_number;
  return descriptor->line_handler(t);
}

bool adjust_and_dispatch(Tokenizer* t) {
  const uint32_t c = t->indentation;
  if (c < t->top->indentation && !close_left_blocks(t, c)) return false;
  if (c > t->top->indentation) {
    if (!t->block_opened) return tokenizer_fail(t, INVALID_INDENTION);
    t->top->indentation = c;
    t->block_opened = false;
  } else if (t->block_opened) {
    // The block opened by the line before got no content: it ends here.
    t->block_opened = false;
    if (t->top != &t->frames[0] && !close_top(t)) return false;
  }
  return dispatch(t);
}

}  // namespace

bool open_block(Tokenizer* tokenizer, void* context, const BlockDescriptor* descriptor) {
  tokenizer->block_opened = true;
  if (tokenizer->top == &tokenizer->frames[MAX_BLOCK_FRAMES - 1]) {
    return tokenizer_fail(tokenizer, "Machine stack overflow during parsing, file {0}, line {1}\n");
  }
  ++tokenizer->top;
  *tokenizer->top = {descriptor, context, tokenizer->indentation};
  return true;
}

bool end_of_line(Tokenizer* tokenizer) {
  const bool skipped = tokenizer->line_length == 0 || tokenizer->comment_line;
  const bool ok = skipped || adjust_and_dispatch(tokenizer);
  reset_line(tokenizer);
  return ok;
}

namespace {

bool close_all_blocks_unguarded(Tokenizer* tokenizer) {
  for (BlockFrame* frame = tokenizer->top; frame >= &tokenizer->frames[0]; --frame) {
    // Handlers reach their context through the top frame, so it must name the one closing.
    BlockFrame* saved = tokenizer->top;
    tokenizer->top = frame;
    const BlockDescriptor* descriptor = frame->descriptor;
    const bool ok = descriptor->close_handler == nullptr || descriptor->close_handler(tokenizer);
    tokenizer->top = saved;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool close_all_blocks(Tokenizer* tokenizer) {
  // As read_script: a shortage thrown by a close handler becomes this library's text.
  try {
    return close_all_blocks_unguarded(tokenizer);
  } catch (const std::bad_alloc&) {
    return tokenizer_fail(tokenizer, "Insufficient memory, file {0}, line {1}");
  }
}

void release_all_blocks(Tokenizer* tokenizer) {
  if (tokenizer->top == nullptr) return;
  for (;;) {
    const BlockDescriptor* descriptor = tokenizer->top->descriptor;
    if (descriptor != nullptr && descriptor->release_handler != nullptr) {
      descriptor->release_handler(tokenizer);
    }
    if (tokenizer->top == &tokenizer->frames[0]) break;
    --tokenizer->top;
  }
  tokenizer->frames[0].descriptor = nullptr;
}

const char* parse_error_text(Tokenizer* tokenizer) {
  if (tokenizer->has_error) {
    return tokenizer->error.text != nullptr ? tokenizer->error.text : "Insufficient memory";
  }
  // Join the blocks' texts, innermost first.
  std::string_view texts[MAX_BLOCK_FRAMES];
  uint32_t count = 0;
  size_t joined_length = 0;
  for (BlockFrame* frame = tokenizer->top; frame >= &tokenizer->frames[0]; --frame) {
    const auto handler = frame->descriptor->error_text_handler;
    const char* text = handler != nullptr ? handler(frame->context) : nullptr;
    if (text == nullptr || *text == '\0') continue;
    texts[count] = text;
    joined_length += texts[count].size() + (count != 0 ? 2 : 0);
    ++count;
  }
  // A handler that failed without a text still gets a readable message.
  if (count == 0) {
    texts[count++] = "Parsing failed";
    joined_length = texts[0].size();
  }
  char* joined = static_cast<char*>(std::malloc(joined_length + 1));
  if (joined == nullptr) {
    tokenizer_fail_static(tokenizer, "Insufficient memory");
    return tokenizer->error.text;
  }
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) {
      std::memcpy(joined + at, "; ", 2);
      at += 2;
    }
    std::memcpy(joined + at, texts[i].data(), texts[i].size());
    at += texts[i].size();
  }
  joined[at] = '\0';
  tokenizer_fail_at(tokenizer, tokenizer->statement_line, "{2}, file {0}, line {1}",
                    {text_arg(joined)});
  std::free(joined);
  return tokenizer->error.text;
}

}  // namespace quorl
