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
                    const BlockNameTexts& texts, BlockError* error, char** name) {
  *name = nullptr;
  const CountedText text = block_name_text(tokenizer);
  if (text.length == 0) return block_error_set(error, texts.no_name);
  char* copy = static_cast<char*>(std::malloc(text.length + 1));
  if (copy == nullptr) return block_error_set(error, texts.out_of_memory);
  std::memcpy(copy, text.data, text.length);
  copy[text.length] = '\0';
  if (string_map_find(map, copy) != nullptr) {
    block_error_format(error, texts.out_of_memory, texts.in_use, {text_arg(copy)});
    std::free(copy);
    return false;
  }
  *name = copy;
  return true;
}

bool add_named_block(const Tokenizer* tokenizer, StringMap* map, void* record,
                     StringMapDestructor destroy, const BlockNameTexts& texts, BlockError* error,
                     char** name) {
  // One probe both checks and stores the name: a script may hold a hundred thousand blocks.
  *name = nullptr;
  const CountedText text = block_name_text(tokenizer);
  if (text.length == 0) return block_error_set(error, texts.no_name);
  char* copy = static_cast<char*>(std::malloc(text.length + 1));
  if (copy == nullptr) return block_error_set(error, texts.out_of_memory);
  std::memcpy(copy, text.data, text.length);
  copy[text.length] = '\0';
  StringMapSlot* existing = nullptr;
  if (!string_map_insert_new(map, copy, record, destroy, &existing)) {
    std::free(copy);
    return block_error_set(error, texts.out_of_memory);
  }
  if (existing != nullptr) {
    block_error_format(error, texts.out_of_memory, texts.in_use, {text_arg(copy)});
    std::free(copy);
    return false;
  }
  *name = copy;
  return true;
}

}  // namespace quorl
