#include "script/block_name.h"

#include <cstdlib>
#include <cstring>

namespace quorl {

CountedText block_name_text(const Tokenizer* tokenizer) {
  CountedText name = line_from(tokenizer, tokenizer->keyword_position + 1);
  while (name.length > 0 && name.data[name.length - 1] == ' ') --name.length;
  return name;
}

bool take_free_name(const Tokenizer* tokenizer, const StringMap* map,
                    const BlockNameTexts& texts, ErrorText* error, char** name) {
  *name = nullptr;
  const CountedText text = block_name_text(tokenizer);
  if (text.length == 0) return error_text_set(error, texts.no_name);
  char* copy = static_cast<char*>(std::malloc(text.length + 1));
  if (copy == nullptr) return error_text_set(error, texts.out_of_memory);
  std::memcpy(copy, text.data, text.length);
  copy[text.length] = '\0';
  if (string_map_find(map, copy) != nullptr) {
    error_text_format(error, texts.out_of_memory, texts.in_use, {text_arg(copy)});
    std::free(copy);
    return false;
  }
  *name = copy;
  return true;
}

bool add_named_block(const Tokenizer* tokenizer, StringMap* map, void* record,
                     StringMapDestructor destroy, const BlockNameTexts& texts, ErrorText* error,
                     char** name) {
  if (!take_free_name(tokenizer, map, texts, error, name)) return false;
  if (!string_map_insert(map, *name, record, destroy)) {
    std::free(*name);
    *name = nullptr;
    return error_text_set(error, texts.out_of_memory);
  }
  return true;
}

}  // namespace quorl
