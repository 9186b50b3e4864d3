/*
 * Parses a step block into a Step that is registered in the script's named blocks under its name.
 * open_step_block builds the Step and its StepContext and points the command and include contexts
 * at the step's CommandOwner, so the keyword handlers can open nested command, include and
 * parameter blocks on that shared context. Lines that no keyword claims reach step_line, which
 * only reports errors. A parameter block appends each declared name to the step in the owner's
 * text area. release_step frees the context and deletes the step only if the named blocks never
 * took it.
 */
#include "script/step_block.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"

namespace quorl {
namespace {

// Shared out-of-memory text: the fallback for every formatted error here and the name texts'
// shortage text.
constexpr const char* NO_MEMORY = "Insufficient memory for step";
constexpr BlockNameTexts STEP_NAME_TEXTS = {"Step must have a name",
                                            "Step block name {0} already used", NO_MEMORY};

StepContext* context_of(Tokenizer* t) { return static_cast<StepContext*>(tokenizer_context(t)); }

const char* step_block_name(const BlockRecord* record) {
  return reinterpret_cast<const Step*>(record)->name;
}

// Frees the name with std::free and the record with delete; STEP_BLOCK_KIND uses this for steps
// held in the named blocks.
void destroy_step_block(BlockRecord* record) {
  auto* step = reinterpret_cast<Step*>(record);
  std::free(step->name);
  delete step;
}

// Exact match: the whole line must equal `text`, with no trailing characters.
bool line_is(const Tokenizer* t, const char* text) {
  return t->line_length == std::strlen(text) && std::memcmp(t->line, text, t->line_length) == 0;
}

// Prefix match only; the rest of the line may be anything.
bool line_starts_with(const Tokenizer* t, const char* text) {
  const size_t length = std::strlen(text);
  return t->line_length >= length && std::memcmp(t->line, text, length) == 0;
}

// Reached by content lines that no step keyword claimed, so every branch records an error. It
// tells a bare keyword with nothing after it apart from an unknown include parameter.
bool step_line(Tokenizer* t) {
  ErrorText* error = &context_of(t)->general;
  if (line_is(t, "command")) return error_text_set(error, "No parameters provided for command block");
  if (line_is(t, "include")) return error_text_set(error, "No parameters provided for include block");
  // The parameter is the text after "include ", eight bytes in: "include foo" reports "foo".
  if (line_starts_with(t, "include ")) {
    // "include step" with nothing after it names no step.
    if (line_is(t, "include step")) {
      return error_text_set(error, "A step name must be specified within the include line");
    }
    return error_text_format(error, NO_MEMORY, "Unknown include block parameter: {0}",
                              {counted_arg(line_from(t, 8))});
  }
  return error_text_format(error, NO_MEMORY, "Unknown line in step block: {0}",
                            {counted_arg(line_from(t, 0))});
}

// The context is null when its allocation failed in open_step_block.
void release_step(Tokenizer* t) {
  StepContext* context = context_of(t);
  if (context == nullptr) return;
  // Once add_named_block has succeeded, the named blocks own the step, so it is deleted here only
  // if it was never added.
  if (!context->step_added) delete context->step;
  error_text_clear(&context->general);
  error_text_clear(&context->parameter);
  error_text_clear(&context->commands.error);
  error_text_clear(&context->include.error);
  delete context;
}

// A null context means its allocation failed, so the shortage text is the only one available.
const char* step_error_text(const void* context) {
  return context != nullptr ? static_cast<const StepContext*>(context)->general.text : NO_MEMORY;
}

const BlockDescriptor STEP_BLOCK = {STEP_KEYWORDS, step_line, nullptr, release_step,
                                    step_error_text};

// Each line of a parameter block declares one parameter.
bool declare_parameter(Tokenizer* t) {
  StepContext* context = context_of(t);
  Step* step = context->step;
  const std::string_view name(t->line, t->line_length);
  if (name.find_first_of("<>") != std::string_view::npos) {
    return error_text_set(&context->parameter, "A parameter may not contain a < or >");
  }
  for (const char* parameter : step->parameters) {
    if (name == parameter) {
      return error_text_format(&context->parameter, NO_MEMORY, "Duplicate parameter name {0}",
                                {counted_arg(line_from(t, 0))});
    }
  }
  // Stored in the shared text area so the pointer stays valid while the owner's texts live.
  step->parameters.push_back(step->owner.texts->area.store(name));
  return true;
}

const char* parameter_error_text(const void* context) {
  return context != nullptr ? static_cast<const StepContext*>(context)->parameter.text : nullptr;
}

// No keywords, close or release handler: the StepContext belongs to the step block and is freed by
// release_step.
const BlockDescriptor PARAMETER_BLOCK = {nullptr, declare_parameter, nullptr, nullptr,
                                         parameter_error_text};

}  // namespace

const NamedBlockKind STEP_BLOCK_KIND = {step_block_name, destroy_step_block};

// The step is allocated only if the context was. open_block is called even with a null context,
// and on its failure both are deleted here.
bool open_step_block(Tokenizer* tokenizer) {
  auto* context = new (std::nothrow) StepContext{};
  Step* step = context != nullptr ? new (std::nothrow) Step{} : nullptr;
  if (!open_block(tokenizer, context, &STEP_BLOCK)) {
    delete step;
    delete context;
    return false;
  }
  // With no context, the only report is the shortage text that step_error_text gives for a null
  // context.
  if (context == nullptr) return false;
  // A missing step or a failed attach leaves context->step null, so release_step has nothing to
  // delete.
  if (step == nullptr || !command_owner_attach(&step->owner, tokenizer->script)) {
    delete step;
    return error_text_set(&context->general, NO_MEMORY);
  }
  step->record.kind = BLOCK_STEP;
  context->step = step;
  init_command_context(&context->commands, &step->owner, step, NO_MEMORY);
  context->include.commands = &context->commands;
  // step_added decides ownership: true hands the step to the named blocks, and the block's result
  // follows it.
  context->step_added = add_named_block(tokenizer, &tokenizer->script->named_blocks, &step->record,
                                        STEP_NAME_TEXTS, &context->general, &step->name);
  return context->step_added;
}

bool step_keyword_parameter(Tokenizer* tokenizer) {
  StepContext* context = context_of(tokenizer);
  // keyword_position is taken as the last character of "parameter". An optional 's' is skipped, so
  // "parameter" and "parameters" are both accepted; then blanks, and anything left over is
  // refused.
  uint32_t p = tokenizer->keyword_position + 1;
  if (p < tokenizer->line_length && tokenizer->line[p] == 's') ++p;
  while (p < tokenizer->line_length && tokenizer->line[p] == ' ') ++p;
  if (p < tokenizer->line_length) {
    return error_text_set(&context->general, "No parameters allowed for parameter block");
  }
  // Only one parameter block is allowed per step.
  if (context->parameter_block_seen) {
    return error_text_set(&context->general, "Additional parameter blocks not permitted");
  }
  context->parameter_block_seen = true;
  return open_block(tokenizer, context, &PARAMETER_BLOCK);
}

bool step_keyword_command(Tokenizer* tokenizer) {
  return open_command_block(tokenizer, &context_of(tokenizer)->commands);
}

bool step_keyword_include_step(Tokenizer* tokenizer) {
  return open_step_include(tokenizer, &context_of(tokenizer)->include);
}

}  // namespace quorl
