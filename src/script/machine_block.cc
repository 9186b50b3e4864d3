/*
 * Builds one named machine from a machine block and its path blocks, and files it in the script's
 * `machines` on close. open_machine_block allocates the shared context, machine_keyword_path opens
 * a path block on that same context, and the hop handlers turn each line into a hop or a new path
 * through add_hop. close_machine hands the machine and name to the map. release_machine then frees
 * whatever the context still owns.
 */
#include "script/machine_block.h"

#include <cstdlib>

#include "script/block_frame.h"
#include "script/block_name.h"
#include "script/keyword_tables.h"
#include "script/script.h"

namespace quorl {
namespace {

// Also the fallback text when formatting an error fails, and the text reported when no context
// could be allocated.
constexpr const char* NO_MEMORY = "Insufficient memory for machine";
constexpr const char* NO_CONTEXT = "Cannot set the context for machine";
constexpr BlockNameTexts MACHINE_NAME_TEXTS = {
    "Machine block name cannot be empty", "The machine name {0} is already in use", NO_MEMORY};

MachineContext* context_of(Tokenizer* t) {
  return static_cast<MachineContext*>(tokenizer_context(t));
}

// Reached for any line of a machine block that no keyword matched; the whole line is quoted.
bool machine_line(Tokenizer* t) {
  return error_text_format(&context_of(t)->general, NO_MEMORY,
                            "Unknown line {0} within machine block",
                            {counted_arg(line_from(t, 0))});
}

bool close_machine(Tokenizer* t) {
  MachineContext* context = context_of(t);
  // A null machine or name means opening already failed and left its text in `general`; returning
  // false adds none.
  if (context->machine == nullptr || context->name == nullptr) return false;
  if (context->machine->count == 0) {
    return error_text_set(&context->general, "Machine block may not be empty");
  }
  // On success the map owns both the key and the machine, so the fields are cleared to keep
  // release_machine from freeing them.
  if (!string_map_insert(&t->script->machines, context->name, context->machine,
                         destroy_machine_entry)) {
    return error_text_set(&context->general, NO_MEMORY);
  }
  context->machine = nullptr;
  context->name = nullptr;
  return true;
}

void release_machine(Tokenizer* t) {
  MachineContext* context = context_of(t);
  if (context == nullptr) return;
  destroy_machine(context->machine);
  std::free(context->name);
  error_text_clear(&context->general);
  error_text_clear(&context->path);
  std::free(context);
}

// A null context means the calloc in open_machine_block failed.
const char* machine_error_text(const void* context) {
  return context != nullptr ? static_cast<const MachineContext*>(context)->general.text
                            : NO_MEMORY;
}

bool path_line(Tokenizer* t) {
  return error_text_format(&context_of(t)->path, NO_MEMORY,
                            "Unknown protocol {0} within path block",
                            {counted_arg(line_from(t, 0))});
}

const char* path_error_text(const void* context) {
  return static_cast<const MachineContext*>(context)->path.text;
}

const BlockDescriptor MACHINE_BLOCK = {MACHINE_KEYWORDS, machine_line, close_machine,
                                       release_machine, machine_error_text};
// No close or release: a path block shares the machine block's context, which the machine block
// frees.
const BlockDescriptor PATH_BLOCK = {MACHINE_PATH_LINE_KEYWORDS, path_line, nullptr, nullptr,
                                    path_error_text};

bool path_parameters(Tokenizer* t) {
  return error_text_set(&context_of(t)->path, "No parameters allowed for path block");
}

// One line of a path block: a new path, or in hop mode the next hop of the open one.
bool add_hop(Tokenizer* t, HopKind kind, const char* scheme) {
  MachineContext* context = context_of(t);
  MachinePath* hop = nullptr;
  if (!parse_machine_path(kind, scheme, line_from(t, t->keyword_position + 1), &hop, &context->path)) {
    return false;
  }
  // In hop mode, every line after the first extends the open path's chain; in list mode each line
  // starts a path of its own.
  if (context->hop_mode && context->path_open) {
    machine_append_hop(context->machine, hop);
    return true;
  }
  if (!machine_add_path(context->machine, context->name, hop)) {
    // A refused hop stays ours; one free releases it along with its texts.
    std::free(hop);
    return error_text_set(&context->path, NO_MEMORY);
  }
  context->path_open = true;
  return true;
}

}  // namespace

bool open_machine_block(Tokenizer* tokenizer) {
  // calloc leaves every field null or false, so release_machine is correct after a failure at any
  // later step.
  auto* context = static_cast<MachineContext*>(std::calloc(1, sizeof(MachineContext)));
  if (!open_block(tokenizer, context, &MACHINE_BLOCK)) {
    std::free(context);
    return false;
  }
  if (context == nullptr) return false;
  context->machine = new_machine();
  // The context keeps any machine made so far; release_machine destroys it.
  if (context->machine == nullptr) return error_text_set(&context->general, NO_MEMORY);
  return take_free_name(tokenizer, &tokenizer->script->machines, MACHINE_NAME_TEXTS,
                        &context->general, &context->name);
}

bool machine_keyword_path(Tokenizer* tokenizer) {
  MachineContext* context = context_of(tokenizer);
  if (!open_block(tokenizer, context, &PATH_BLOCK))
    return error_text_set(&context->general, NO_CONTEXT);
  error_text_clear(&context->path);
  context->hop_mode = true;
  // The first hop line of this block then starts a new path.
  context->path_open = false;
  uint32_t at = tokenizer->keyword_position + 1;
  // A word such as "paths" is not the keyword and is reported as an unknown line.
  if (at < tokenizer->line_length && tokenizer->line[at] != ' ') return machine_line(tokenizer);
  while (at < tokenizer->line_length && tokenizer->line[at] == ' ') ++at;
  // A bare "path" opens a block in hop mode.
  if (at == tokenizer->line_length) return true;
  tokenizer->keyword_position = at;
  // For example, "path list" reaches machine_path_list_mode; any other word is refused by
  // path_parameters.
  return match_keywords(tokenizer, MACHINE_PATH_KEYWORDS, path_parameters);
}

bool machine_path_list_mode(Tokenizer* tokenizer) {
  context_of(tokenizer)->hop_mode = false;
  return true;
}

bool machine_hop_server(Tokenizer* tokenizer) { return add_hop(tokenizer, HOP_SERVER, "qn://"); }
bool machine_hop_secure_server(Tokenizer* tokenizer) {
  return add_hop(tokenizer, HOP_SECURE_SERVER, "qns://");
}
bool machine_hop_agent(Tokenizer* tokenizer) { return add_hop(tokenizer, HOP_AGENT, "qni://"); }

}  // namespace quorl
