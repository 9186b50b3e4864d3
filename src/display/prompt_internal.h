// What the display thread needs from the ssh prompts: the active one, its text, its keys.
#pragma once

#include <cstddef>

namespace quorl {

struct PromptRelay;

/// The prompt that is active now, or null. The record lives until prompts_release_all.
PromptRelay* prompt_active();
/// The prompt's name (the ssh destination).
const char* prompt_name(const PromptRelay* relay);
/// Moves what ssh wrote since the last call into `*text` (malloc'ed; null when nothing came
/// or memory is short) and returns its length.
size_t prompt_take_received(PromptRelay* relay, unsigned char** text);
/// Handles one typed key: editing keys change the typed line, Enter sends it to ssh.
void prompt_key(PromptRelay* relay, int key);
/// Ends every relay thread, waits for it and frees every record.
void prompts_release_all();

}  // namespace quorl
