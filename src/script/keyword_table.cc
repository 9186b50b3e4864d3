#include "script/keyword_table.h"

#include "script/tokenizer.h"

namespace quorl {

bool match_keywords(Tokenizer* tokenizer, const KeywordTransition* table,
                    KeywordHandler fallback) {
  const auto* line = reinterpret_cast<const uint8_t*>(tokenizer->line);
  const uint32_t n = tokenizer->line_length;
  uint32_t p = tokenizer->keyword_position;
  const KeywordTransition* list = table;
  tokenizer->statement_line = tokenizer->line_number;
  while (p < n && list->byte != 0) {
    const KeywordTransition* entry = list;
    while (entry->byte != 0 && entry->byte != line[p]) ++entry;
    if (entry->byte == 0) break;
    // A run of blanks in the line stands for the one blank of the keyword.
    if (line[p] == ' ' && p + 1 < n && line[p + 1] == ' ') {
      ++p;
      continue;
    }
    if (entry->handler != nullptr) {
      tokenizer->keyword_position = p;
      return entry->handler(tokenizer);
    }
    list = table + entry->children;
    if (p + 1 == n) break;  // the line ends inside a keyword
    ++p;
  }
  tokenizer->keyword_position = p;
  return fallback(tokenizer);
}

}  // namespace quorl
