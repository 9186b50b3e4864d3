/*
 * Creates and tears down a Script. init_script zeroes it, hooks the named-block index to each
 * kind's name and destroy functions, and sets up the two string maps; release_script undoes this
 * and leaves the script in a state where releasing again does nothing more.
 */
#include "script/script.h"

#include <cstdlib>
#include <cstring>

#include "script/data_block.h"
#include "script/file_list_block.h"
#include "script/job_block.h"
#include "script/project_block.h"
#include "script/step_block.h"

namespace quorl {
namespace {

// How each kind of named block gives its name and is destroyed, indexed by BlockKind.
const NamedBlockKind* const BLOCK_KINDS[] = {&FILE_LIST_BLOCK_KIND, &DATA_BLOCK_KIND,
                                             &STEP_BLOCK_KIND, &JOB_BLOCK_KIND,
                                             &PROJECT_BLOCK_KIND};
// Keeps BLOCK_KINDS in step with the BlockKind values it is indexed by.
static_assert(BLOCK_FILE_LIST == 0 && BLOCK_DATA == 1 && BLOCK_STEP == 2 && BLOCK_JOB == 3 &&
              BLOCK_PROJECT == 4);

}  // namespace

bool init_script(Script* script) {
  std::memset(script, 0, sizeof *script);
  named_blocks_init(&script->named_blocks, BLOCK_KINDS);
  // Import paths are looked up once per import; nothing walks them in slot order.
  if (!string_map_init_hashed(&script->imported_scripts, string_map_spread_hash) ||
      !string_map_init(&script->machines)) {
    // One map may be set up and the other not, so both slot arrays are freed and the script is
    // zeroed; a later release_script then finds nothing to destroy.
    std::free(script->imported_scripts.slots);
    std::free(script->machines.slots);
    std::memset(script, 0, sizeof *script);
    return false;
  }
  script->flags = SCRIPT_OWNS_MACHINES;
  return true;
}

void release_script(Script* script) {
  named_blocks_destroy(&script->named_blocks);
  if (script->imported_scripts.slots != nullptr) string_map_destroy(&script->imported_scripts);
  if ((script->flags & SCRIPT_OWNS_MACHINES) != 0 && script->machines.slots != nullptr) {
    string_map_destroy(&script->machines);
  }
  error_text_clear(&script->error);
  SharedTexts::release(script->command_texts);
  // Reset so that a second release does not release the texts again.
  script->command_texts = nullptr;
  script->flags = 0;
}

BlockRecord* find_named_block(const Script* script, const char* name) {
  return named_blocks_find(&script->named_blocks, name);
}

}  // namespace quorl
