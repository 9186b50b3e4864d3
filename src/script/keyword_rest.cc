#include "script/keyword_rest.h"

namespace quorl {

KeywordRest plural_keyword_rest(const Tokenizer* tokenizer) {
  const char* line = tokenizer->line;
  const uint32_t n = tokenizer->line_length;
  uint32_t at = tokenizer->keyword_position + 1;
  if (at < n && line[at] == 's') ++at;
  if (at < n && line[at] != ' ') return KeywordRest::JOINED;
  while (at < n && line[at] == ' ') ++at;
  return at < n ? KeywordRest::PARAMETERS : KeywordRest::END;
}

}  // namespace quorl
