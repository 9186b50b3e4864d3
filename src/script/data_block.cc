/*
 * Parses data blocks, each named by the rest of its opening line, with a name that must be unique
 * among the script's named blocks. Inside, the "value", "path" and "include" lists are handed to
 * the data-member code. open_data_block allocates a zeroed context and DataBlock and opens the
 * frame even when allocation fails, so errors report through it. Until the record is added to the
 * named blocks, the context owns the block and release_data frees it; after that, the named blocks
 * own it through DATA_BLOCK_KIND.
 */
#include "script/data_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/data_member.h"
#include "script/keyword_rest.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for data";
constexpr const char* NO_CONTEXT = "Cannot set the context for data";
constexpr BlockNameTexts DATA_NAME_TEXTS = {"Data block name cannot be empty",
                                            "Data block name {0} already used", NO_MEMORY};

DataBlockContext* context_of(Tokenizer* t) {
  return static_cast<DataBlockContext*>(tokenizer_context(t));
}

// Accepts null, and a block whose member map was never initialized, as after a zeroed allocation;
// the name is freed by the caller.
void free_data_block(DataBlock* block) {
  if (block == nullptr) return;
  if (block->members.slots != nullptr) string_map_destroy(&block->members);
  std::free(block);
}

// The cast requires the record to be the first member of DataBlock, since open_data_block passes
// &block->record.
const char* data_block_name(const BlockRecord* record) {
  return reinterpret_cast<const DataBlock*>(record)->name;
}

void destroy_data_block(BlockRecord* record) {
  auto* block = reinterpret_cast<DataBlock*>(record);
  std::free(block->name);
  free_data_block(block);
}

// Any line that matches no data keyword is an error that names the whole line.
bool data_line(Tokenizer* t) {
  return error_text_format(&context_of(t)->data.general, NO_MEMORY,
                            "Unknown line in data block: {0}", {counted_arg(line_from(t, 0))});
}

void release_data(Tokenizer* t) {
  DataBlockContext* context = context_of(t);
  // Null when the context allocation failed but the frame was still opened.
  if (context == nullptr) return;
  // Only a block that was never added to the named blocks is freed here.
  if (!context->block_added) free_data_block(context->block);
  data_context_release(&context->data);
  std::free(context);
}

const char* data_error_text(const void* context) {
  // With no context, memory for it ran short, so the no-memory text is the error.
  return context != nullptr ? static_cast<const DataBlockContext*>(context)->data.general.text
                            : NO_MEMORY;
}

const BlockDescriptor DATA_BLOCK = {DATA_KEYWORDS, data_line, nullptr, release_data,
                                    data_error_text};

// "value" and "path": the block opens first, then the rest of the line is checked.
bool open_member_list(Tokenizer* t, bool (*open)(Tokenizer*, DataContext*), ErrorText* error,
                      const char* parameters_text) {
  DataContext* context = &context_of(t)->data;
  if (!open(t, context)) return error_text_set(&context->general, NO_CONTEXT);
  return list_keyword_rest(t, error, parameters_text, data_line);
}

// After "include": nothing but blanks (after an optional "s"), or a "with name" part.
bool reject_include_parameter(Tokenizer* t) {
  DataContext* context = &context_of(t)->data;
  // Content lines start at their keyword: the parameter follows the seven bytes of "include".
  uint32_t at = sizeof "include" - 1;
  while (at < t->line_length && t->line[at] == ' ') ++at;
  return error_text_format(&context->include, NO_MEMORY,
                            "Invalid include parameter {0} in the data block",
                            {counted_arg(line_from(t, at))});
}

}  // namespace

const NamedBlockKind DATA_BLOCK_KIND = {data_block_name, destroy_data_block};

bool open_data_block(Tokenizer* tokenizer) {
  // The block is allocated only when the context was.
  auto* context = static_cast<DataBlockContext*>(std::calloc(1, sizeof(DataBlockContext)));
  auto* block =
      context != nullptr ? static_cast<DataBlock*>(std::calloc(1, sizeof(DataBlock))) : nullptr;
  if (!open_block(tokenizer, context, &DATA_BLOCK)) {
    std::free(block);
    std::free(context);
    return false;
  }
  // open_block has taken the null context, and data_error_text then reports no memory.
  if (context == nullptr) return false;
  if (block == nullptr || !string_map_init(&block->members)) {
    std::free(block);
    // `context->block` stays null, so release_data has no block to free.
    return error_text_set(&context->data.general, NO_MEMORY);
  }
  block->record.kind = BLOCK_DATA;
  // Stored before the name is added so that release_data can free the block if the add fails.
  context->block = block;
  data_context_init(&context->data, &block->members, &block->record, DATA_RESERVED_PREFIX);
  context->block_added =
      add_named_block(tokenizer, &tokenizer->script->named_blocks, &block->record, DATA_NAME_TEXTS,
                      &context->data.general, &block->name);
  return context->block_added;
}

bool data_keyword_include(Tokenizer* tokenizer) {
  DataContext* context = &context_of(tokenizer)->data;
  if (!open_data_include_list(tokenizer, context))
    return error_text_set(&context->general, NO_CONTEXT);
  // A bare "include" or "includes" needs nothing more; otherwise the rest must be a "with name"
  // part.
  if (plural_keyword_rest(tokenizer) == KeywordRest::END) return true;
  ++tokenizer->keyword_position;
  return match_keywords(tokenizer, DATA_INCLUDE_NAME_KEYWORDS, reject_include_parameter);
}

bool data_keyword_value(Tokenizer* tokenizer) {
  return open_member_list(tokenizer, open_value_list, &context_of(tokenizer)->data.value,
                          "No parameters allowed for value block");
}

bool data_keyword_path(Tokenizer* tokenizer) {
  return open_member_list(tokenizer, open_path_list, &context_of(tokenizer)->data.path,
                          "No parameters allowed for path block");
}

bool data_include_with_name(Tokenizer* tokenizer) {
  return data_include_take_name(tokenizer, &context_of(tokenizer)->data,
                                tokenizer->keyword_position + 1);
}

}  // namespace quorl
