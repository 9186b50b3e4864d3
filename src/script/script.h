// The parsed build script: every named block, the machines and the imported scripts.
#pragma once

#include <cstdint>

#include "runtime/string_map.h"
#include "script/named_blocks.h"
#include "script/text_area.h"
#include "text/error_text.h"

namespace quorl {

constexpr uint32_t SCRIPT_OWNS_MACHINES = 0x02;

/// What a parse produces. Every map entry owns its key and destroys its value; every named
/// block is owned by `named_blocks` until the scheduler takes it over.
struct Script {
  NamedBlocks named_blocks;    // file lists, data, steps, jobs and projects, by name
  StringMap machines;          // name -> Machine
  StringMap imported_scripts;  // normalised path text -> import record
  ErrorText error;             // the top level's error text
  SharedTexts* command_texts;  // held; made with the first command owner
  uint32_t flags;
};

/// Makes the index and the two maps empty and the script the owner of its machines. False when
/// memory is short (the script is then released already).
[[nodiscard]] bool init_script(Script* script);

/// Destroys the named blocks, the maps (the machines only while still owned) and an owned
/// error text. Safe to repeat, and on a script whose init_script failed.
void release_script(Script* script);

/// A Script initialised with the object and released with it; the holder may release it
/// earlier with release_script.
class OwnedScript {
 public:
  OwnedScript() : ready_(init_script(&script_)) {}
  ~OwnedScript() { release_script(&script_); }
  OwnedScript(const OwnedScript&) = delete;
  OwnedScript& operator=(const OwnedScript&) = delete;

  /// False when init_script failed (memory is short); the script is empty then.
  bool ready() const { return ready_; }
  Script* get() { return &script_; }

 private:
  Script script_;
  bool ready_;
};

/// The record named `name` in `named_blocks`, or null.
BlockRecord* find_named_block(const Script* script, const char* name);

}  // namespace quorl
