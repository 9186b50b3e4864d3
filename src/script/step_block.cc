#include "script/step_block.h"

#include <cstdlib>
#include <cstring>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for step";
constexpr BlockNameTexts STEP_NAME_TEXTS = {"Step must have a name",
                                            "Step block name {0} already used", NO_MEMORY};

StepContext* context_of(Tokenizer* t) { return static_cast<StepContext*>(tokenizer_context(t)); }

void destroy_step_entry(StringMapSlot* slot) {
  std::free(const_cast<char*>(slot->key));
  std::free(slot->value);
}

bool line_is(const Tokenizer* t, const char* text) {
  return t->line_length == std::strlen(text) && std::memcmp(t->line, text, t->line_length) == 0;
}

bool line_starts_with(const Tokenizer* t, const char* text) {
  const size_t length = std::strlen(text);
  return t->line_length >= length && std::memcmp(t->line, text, length) == 0;
}

bool step_line(Tokenizer* t) {
  BlockError* error = &context_of(t)->general;
  if (line_is(t, "command")) return block_error_set(error, "No parameters provided for command block");
  if (line_is(t, "include")) return block_error_set(error, "No parameters provided for include block");
  if (line_starts_with(t, "include ")) {
    if (line_is(t, "include step")) {
      return block_error_set(error, "A step name must be specified within the include line");
    }
    return block_error_format(error, NO_MEMORY, "Unknown include block parameter: {0}",
                              {counted_arg(line_from(t, 8))});
  }
  return block_error_format(error, NO_MEMORY, "Unknown line in step block: {0}",
                            {counted_arg(line_from(t, 0))});
}

void release_step(Tokenizer* t) {
  StepContext* context = context_of(t);
  if (context == nullptr) return;
  if (!context->step_added) std::free(context->step);
  block_error_clear(&context->general);
  std::free(context);
}

const char* step_error_text(const void* context) {
  return context != nullptr ? static_cast<const StepContext*>(context)->general.text : NO_MEMORY;
}

const BlockDescriptor STEP_BLOCK = {STEP_KEYWORDS, step_line, nullptr, release_step,
                                    step_error_text};

bool refuse(Tokenizer* t) { return refuse_content(t, "Step"); }

}  // namespace

bool open_step_block(Tokenizer* t) {
  auto* context = static_cast<StepContext*>(std::calloc(1, sizeof(StepContext)));
  Step* step = context != nullptr ? static_cast<Step*>(std::calloc(1, sizeof(Step))) : nullptr;
  if (!open_block(t, context, &STEP_BLOCK)) {
    std::free(step);
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  if (step == nullptr) return block_error_set(&context->general, NO_MEMORY);
  step->record.kind = BLOCK_STEP;
  context->step = step;
  context->step_added = add_named_block(t, &t->script->named_blocks, step, destroy_step_entry,
                                        STEP_NAME_TEXTS, &context->general, &step->name);
  return context->step_added;
}

bool step_keyword_parameter(Tokenizer* t) { return refuse(t); }
bool step_keyword_command(Tokenizer* t) { return refuse(t); }
bool step_keyword_include_step(Tokenizer* t) { return refuse(t); }

}  // namespace quorl
