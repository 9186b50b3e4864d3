#include "script/top_level_block.h"

#include <algorithm>
#include <cstring>

#include "script/keyword_tables.h"
#include "script/script.h"
#include "text/message.h"

namespace quorl {
namespace {

// A line that is a block keyword without its name, or any leading part of one, is reported
// as that block missing its name. The words are tried in this order.
struct OpeningWord {
  const char* word;
  const char* no_name;
};
constexpr OpeningWord OPENING_WORDS[] = {
    {"data", "Data block name cannot be empty"},
    {"file list", "File list name cannot be empty"},
    {"machine", "Machine block name cannot be empty"},
    {"import", "No file specified to import"},
    {"step", "Step must have a name"},
    {"job", "Job must have a name"},
    {"project", "The project must have a name"},
};

bool top_level_line(Tokenizer* t) {
  Script* script = t->script;
  const uint32_t n = t->line_length;
  for (const OpeningWord& opening : OPENING_WORDS) {
    // The word's terminating NUL takes part, so a line longer than the word never agrees.
    const size_t compared = std::min<size_t>(n, std::strlen(opening.word) + 1);
    if (std::memcmp(t->line, opening.word, compared) == 0) {
      return error_text_set(&script->error, opening.no_name);
    }
  }
  return error_text_format(&script->error, "Insufficient memory", "Unrecognized line {0}",
                           {counted_arg(line_from(t, 0))});
}

const char* top_level_error_text(const void* context) {
  return context != nullptr ? static_cast<const Script*>(context)->error.text : nullptr;
}

}  // namespace

const BlockDescriptor TOP_LEVEL_BLOCK = {TOP_LEVEL_KEYWORDS, top_level_line, nullptr, nullptr,
                                         top_level_error_text};

}  // namespace quorl
