// Value, path and include blocks: the member lines shared by data blocks and jobs.
#pragma once

#include <cstdint>

#include "runtime/string_map.h"
#include "script/script.h"
#include "script/tokenizer.h"
#include "text/error_text.h"

namespace quorl {

/// A value line may name a member without giving a value (environment edits).
constexpr uint32_t DATA_VALUELESS_NAMES = 0x02;
/// Names beginning with "QN " are refused (data blocks and a job's data).
constexpr uint32_t DATA_RESERVED_PREFIX = 0x04;

/// The context of a data block and of the value, path and include blocks opened in it. A job
/// embeds one for its `data` and one whose target it switches between its environment tables.
struct DataContext {
  StringMap* target;          // member name -> DataMember
  const BlockRecord* self;    // the data block being defined (refused by its own include)
  ErrorText general;         // the data block's own text
  ErrorText value;           // left by a value block
  ErrorText path;            // left by a path block
  ErrorText include;         // left by an include block
  char* include_name;         // after "with name": every included member merges into it
  uint32_t include_name_length;
  uint32_t flags;             // DATA_VALUELESS_NAMES, DATA_RESERVED_PREFIX
};

/// Sets up `context` for `target`, with no texts.
void data_context_init(DataContext* context, StringMap* target, const BlockRecord* self,
                       uint32_t flags);

/// Frees the texts and the include name.
void data_context_release(DataContext* context);

/// Opens a block of "name = value" lines into the target. False when no block can be opened
/// (the tokenizer has recorded why).
[[nodiscard]] bool open_value_list(Tokenizer* tokenizer, DataContext* context);

/// Opens a block of "name = path" lines into the target; paths are relative to the script.
[[nodiscard]] bool open_path_list(Tokenizer* tokenizer, DataContext* context);

/// Opens a block whose lines name data blocks (merged into the target) or file lists (added as
/// paths under the include name). Forgets any earlier include name.
[[nodiscard]] bool open_data_include_list(Tokenizer* tokenizer, DataContext* context);

/// Takes the include name of the include block just opened: the line from `from` to its end,
/// trailing blanks kept. False with "Empty name in include with name block" (or no memory) in
/// the include text.
[[nodiscard]] bool data_include_take_name(Tokenizer* tokenizer, DataContext* context,
                                          uint32_t from);

}  // namespace quorl
