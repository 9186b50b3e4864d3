#include "script/data_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for data";
constexpr BlockNameTexts DATA_NAME_TEXTS = {"Data block name cannot be empty",
                                            "Data block name {0} already used", NO_MEMORY};

DataContext* context_of(Tokenizer* t) { return static_cast<DataContext*>(tokenizer_context(t)); }

void destroy_data_entry(StringMapSlot* slot) {
  std::free(const_cast<char*>(slot->key));
  std::free(slot->value);
}

bool data_line(Tokenizer* t) {
  return block_error_format(&context_of(t)->general, NO_MEMORY, "Unknown line in data block: {0}",
                            {counted_arg(line_from(t, 0))});
}

void release_data(Tokenizer* t) {
  DataContext* context = context_of(t);
  if (context == nullptr) return;
  if (!context->data_added) std::free(context->data);
  block_error_clear(&context->general);
  std::free(context);
}

const char* data_error_text(const void* context) {
  return context != nullptr ? static_cast<const DataContext*>(context)->general.text : NO_MEMORY;
}

const BlockDescriptor DATA_BLOCK = {DATA_KEYWORDS, data_line, nullptr, release_data,
                                    data_error_text};

bool refuse(Tokenizer* t) { return refuse_content(t, "Data block"); }

}  // namespace

bool open_data_block(Tokenizer* t) {
  auto* context = static_cast<DataContext*>(std::calloc(1, sizeof(DataContext)));
  auto* data = context != nullptr ? static_cast<DataBlock*>(std::calloc(1, sizeof(DataBlock))) : nullptr;
  if (!open_block(t, context, &DATA_BLOCK)) {
    std::free(data);
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  if (data == nullptr) return block_error_set(&context->general, NO_MEMORY);
  data->record.kind = BLOCK_DATA;
  context->data = data;
  context->data_added = add_named_block(t, &t->script->named_blocks, data, destroy_data_entry,
                                        DATA_NAME_TEXTS, &context->general, &data->name);
  return context->data_added;
}

bool data_keyword_include(Tokenizer* t) { return refuse(t); }
bool data_keyword_value(Tokenizer* t) { return refuse(t); }
bool data_keyword_path(Tokenizer* t) { return refuse(t); }
bool data_include_with_name(Tokenizer* t) { return refuse(t); }

}  // namespace quorl
