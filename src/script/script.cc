#include "script/script.h"

#include <cstdlib>
#include <cstring>

namespace quorl {

bool init_script(Script* script) {
  std::memset(script, 0, sizeof *script);
  // Block names are looked up once per block and per list line; a script with many thousands
  // of similar names needs a hash that spreads them. Nothing walks these maps in slot order.
  if (!string_map_init_hashed(&script->named_blocks, string_map_spread_hash) ||
      !string_map_init_hashed(&script->imported_scripts, string_map_spread_hash) ||
      !string_map_init(&script->machines)) {
    std::free(script->named_blocks.slots);
    std::free(script->imported_scripts.slots);
    std::free(script->machines.slots);
    std::memset(script, 0, sizeof *script);
    return false;
  }
  script->flags = SCRIPT_OWNS_MACHINES;
  return true;
}

void release_script(Script* script) {
  if (script->named_blocks.slots != nullptr) string_map_destroy(&script->named_blocks);
  if (script->imported_scripts.slots != nullptr) string_map_destroy(&script->imported_scripts);
  if ((script->flags & SCRIPT_OWNS_MACHINES) != 0 && script->machines.slots != nullptr) {
    string_map_destroy(&script->machines);
  }
  error_text_clear(&script->error);
  SharedTexts::release(script->command_texts);
  script->command_texts = nullptr;
  script->flags = 0;
}

BlockRecord* find_named_block(const Script* script, const char* name) {
  return static_cast<BlockRecord*>(string_map_find(&script->named_blocks, name));
}

}  // namespace quorl
