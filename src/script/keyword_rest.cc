/*
 * Classifies the text after a keyword ending at the tokenizer's keyword position and maps it to a
 * list keyword's result, passing joined text to a caller-given handler.
 */
#include "script/keyword_rest.h"

namespace quorl {

KeywordRest plural_keyword_rest(const Tokenizer* tokenizer) {
  const char* line = tokenizer->line;
  const uint32_t n = tokenizer->line_length;
  uint32_t at = tokenizer->keyword_position + 1;
  // For "files x" with the position on the "e", the "s" is skipped and a blank follows, so the
  // result is PARAMETERS.
  if (at < n && line[at] == 's') ++at;
  if (at < n && line[at] != ' ') return KeywordRest::JOINED;
  while (at < n && line[at] == ' ') ++at;
  return at < n ? KeywordRest::PARAMETERS : KeywordRest::END;
}

bool list_keyword_rest(Tokenizer* tokenizer, ErrorText* error, const char* parameters_text,
                       bool (*joined)(Tokenizer*)) {
  switch (plural_keyword_rest(tokenizer)) {
    case KeywordRest::END:
      return true;
    case KeywordRest::PARAMETERS:
      return error_text_set(error, parameters_text);
    case KeywordRest::JOINED:
      break;
  }
  return joined(tokenizer);
}

}  // namespace quorl
