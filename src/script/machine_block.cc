#include "script/machine_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"
#include "script/script.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for machine";
constexpr BlockNameTexts MACHINE_NAME_TEXTS = {
    "Machine block name cannot be empty", "The machine name {0} is already in use", NO_MEMORY};

MachineContext* context_of(Tokenizer* t) {
  return static_cast<MachineContext*>(tokenizer_context(t));
}

bool machine_line(Tokenizer* t) {
  return block_error_format(&context_of(t)->general, NO_MEMORY,
                            "Unknown line {0} within machine block",
                            {counted_arg(line_from(t, 0))});
}

bool close_machine(Tokenizer* t) {
  MachineContext* context = context_of(t);
  if (context->path_count == 0) {
    return block_error_set(&context->general, "Machine block may not be empty");
  }
  return true;
}

void release_machine(Tokenizer* t) {
  MachineContext* context = context_of(t);
  if (context == nullptr) return;
  std::free(context->name);
  block_error_clear(&context->general);
  std::free(context);
}

const char* machine_error_text(const void* context) {
  return context != nullptr ? static_cast<const MachineContext*>(context)->general.text
                            : NO_MEMORY;
}

const BlockDescriptor MACHINE_BLOCK = {MACHINE_KEYWORDS, machine_line, close_machine,
                                       release_machine, machine_error_text};

bool refuse(Tokenizer* t) { return refuse_content(t, "Machine"); }

}  // namespace

bool open_machine_block(Tokenizer* t) {
  auto* context = static_cast<MachineContext*>(std::calloc(1, sizeof(MachineContext)));
  if (!open_block(t, context, &MACHINE_BLOCK)) {
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  return take_free_name(t, &t->script->machines, MACHINE_NAME_TEXTS, &context->general,
                        &context->name);
}

bool machine_keyword_path(Tokenizer* t) { return refuse(t); }
bool machine_path_list_mode(Tokenizer* t) { return refuse(t); }
bool machine_hop_server(Tokenizer* t) { return refuse(t); }
bool machine_hop_secure_server(Tokenizer* t) { return refuse(t); }
bool machine_hop_agent(Tokenizer* t) { return refuse(t); }

}  // namespace quorl
