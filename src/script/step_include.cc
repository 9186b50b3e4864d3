/*
 * Handles an include block: open_step_include finds the named step and resets the IncludeContext.
 * Each content line binds the step's next parameter, in declaration order, to a value that
 * resolve_parameter finds on the including side. close_include refuses an incomplete list and then
 * copies the step's commands into the including owner. release_include clears the bindings, so the
 * same context can serve the next include.
 */
#include "script/step_include.h"

#include <string>
#include <string_view>

#include "script/block_frame.h"
#include "script/command_block.h"
#include "script/step_block.h"

namespace quorl {
namespace {

IncludeContext* context_of(Tokenizer* t) {
  return static_cast<IncludeContext*>(tokenizer_context(t));
}

// Formats `format` with `value` as {0}, using the including command context's shortage text as the
// fallback.
bool fail_with(IncludeContext* context, const char* format, std::string_view value) {
  const CountedText text{value.data(), static_cast<uint32_t>(value.size())};
  return error_text_format(&context->error, context->commands->out_of_memory, format,
                            {counted_arg(text)});
}

// Each line binds the included step's next parameter: in a job to a data member name, in a
// step to one of the including step's own parameters.
bool bind_parameter(Tokenizer* t) {
  IncludeContext* context = context_of(t);
  const std::vector<const char*>& parameters = context->included->parameters;
  // More lines than the step has parameters.
  if (context->next_parameter >= parameters.size()) {
    return error_text_set(&context->error, "Too many parameters passed to included step");
  }
  const std::string_view line(t->line, t->line_length);
  // Null when the including job or step has nothing by that name.
  const char* value = resolve_parameter(context->commands, line);
  if (value == nullptr) return fail_with(context, "Cannot find step include parameter {0}", line);
  // Pairs the parameter name with its value and advances to the next parameter.
  context->bindings.push_back({parameters[context->next_parameter++], value});
  return true;
}

bool close_include(Tokenizer* t) {
  IncludeContext* context = context_of(t);
  // No step was found on opening, so there is nothing to check or copy.
  if (context->included == nullptr) return true;
  // Fewer lines than parameters: every parameter must be bound before copying.
  if (context->next_parameter < context->included->parameters.size()) {
    return error_text_set(&context->error, "Incomplete parameter list passed to included step");
  }
  copy_commands(context->included->owner, context->bindings, context->commands->owner);
  return true;
}

// Only resets the state; the context belongs to the enclosing job or step context and lives on.
void release_include(Tokenizer* t) {
  IncludeContext* context = context_of(t);
  context->bindings.clear();
  context->included = nullptr;
  context->next_parameter = 0;
}

const char* include_error_text(const void* context) {
  return context != nullptr ? static_cast<const IncludeContext*>(context)->error.text : nullptr;
}

const BlockDescriptor STEP_INCLUDE_BLOCK = {nullptr, bind_parameter, close_include,
                                            release_include, include_error_text};

}  // namespace

bool open_step_include(Tokenizer* t, IncludeContext* context) {
  // The fields are reset after open_block, because the context is reused for each include.
  if (!open_block(t, context, &STEP_INCLUDE_BLOCK)) return false;
  context->included = nullptr;
  context->next_parameter = 0;
  context->bindings.clear();
  // The step name is the rest of the line after the keyword, with blanks trimmed at both ends:
  // "include step  build  " gives "build".
  CountedText rest = line_from(t, t->keyword_position + 1);
  while (rest.length > 0 && rest.data[rest.length - 1] == ' ') --rest.length;
  while (rest.length > 0 && rest.data[0] == ' ') {
    ++rest.data;
    --rest.length;
  }
  const std::string name(rest.data, rest.length);
  if (name.empty()) {
    return error_text_set(&context->error, "A step name must be specified within the include line");
  }
  const BlockRecord* record = find_named_block(t->script, name.c_str());
  if (record == nullptr) return fail_with(context, "The step {0} could not be found", name);
  if (record->kind != BLOCK_STEP) return fail_with(context, "{0} must be a step", name);
  const Step* step = reinterpret_cast<const Step*>(record);
  // Compares with the step whose commands are being collected, so a step cannot copy its own
  // commands while they are being read.
  if (step == context->commands->step) {
    return error_text_set(&context->error, "Step cannot include itself");
  }
  context->included = step;
  context->bindings.reserve(10);
  return true;
}

}  // namespace quorl
