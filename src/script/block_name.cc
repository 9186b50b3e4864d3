#include "script/block_name.h"

#include <cstdlib>
#include <cstring>

namespace quorl {

CountedText block_name_text(const Tokenizer* tokenizer) {
  CountedText name = line_from(tokenizer, tokenizer->keyword_position + 1);
  while (name.length > 0 && name.data[name.length - 1] == ' ') --name.length;
  return name;
}

namespace {

// The block's name as an owned text. False with the error set when it is empty or memory is
// short.
bool copy_name(CountedText text, const BlockNameTexts& texts, ErrorText* error, char** copy) {
  if (text.length == 0) return error_text_set(error, texts.no_name);
  *copy = static_cast<char*>(std::malloc(text.length + 1));
  if (*copy == nullptr) return error_text_set(error, texts.out_of_memory);
  std::memcpy(*copy, text.data, text.length);
  (*copy)[text.length] = '\0';
  return true;
}

// Reports that `copy` names a block already and frees it.
bool refuse_name_in_use(const BlockNameTexts& texts, ErrorText* error, char* copy) {
  error_text_format(error, texts.out_of_memory, texts.in_use, {text_arg(copy)});
  std::free(copy);
  return false;
}

}  // namespace

bool take_free_name(const Tokenizer* tokenizer, const StringMap* map,
                    const BlockNameTexts& texts, ErrorText* error, char** name) {
  *name = nullptr;
  char* copy = nullptr;
  if (!copy_name(block_name_text(tokenizer), texts, error, &copy)) return false;
  if (string_map_find(map, copy) != nullptr) return refuse_name_in_use(texts, error, copy);
  *name = copy;
  return true;
}

bool add_named_block(const Tokenizer* tokenizer, NamedBlocks* blocks, BlockRecord* record,
                     const BlockNameTexts& texts, ErrorText* error, char** name) {
  // One probe both checks and stores the name: a script may hold a hundred thousand blocks.
  // The index reads the name from the record, so it is set first.
  *name = nullptr;
  const CountedText text = block_name_text(tokenizer);
  // The probe's first slot is asked for now; copying the name hides most of its wait.
  const uint32_t hash = named_blocks_hash({text.data, text.length});
  named_blocks_prefetch(blocks, hash);
  if (!copy_name(text, texts, error, name)) return false;
  BlockRecord* existing = nullptr;
  if (!named_blocks_insert_new_hashed(blocks, record, hash, &existing)) {
    std::free(*name);
    *name = nullptr;
    return error_text_set(error, texts.out_of_memory);
  }
  if (existing == nullptr) return true;
  char* copy = *name;
  *name = nullptr;
  return refuse_name_in_use(texts, error, copy);
}

}  // namespace quorl
