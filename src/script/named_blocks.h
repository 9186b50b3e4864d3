// The script's index of named blocks: its records in the order they were added, found by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorl {

/// The kind code at the start of every record in `named_blocks`.
enum BlockKind : uint32_t {
  BLOCK_FILE_LIST = 0,
  BLOCK_DATA = 1,
  BLOCK_STEP = 2,
  BLOCK_JOB = 3,
  BLOCK_PROJECT = 4,
};

/// The first member of every record in `named_blocks`.
struct BlockRecord {
  uint32_t kind;
};

/// What the index needs of one record kind. Each record keeps its own name; the index keeps
/// none.
struct NamedBlockKind {
  const char* (*name)(const BlockRecord* record);
  void (*destroy)(BlockRecord* record);  // frees the record and its name
};

/// One table slot: the name's hash and the record's number plus one (zero: never used). A slot
/// whose record has been removed stays, so that later probes walk past it.
struct NamedBlockSlot {
  uint32_t hash;
  uint32_t record;
};

/// Records in a dense array, in the order they were added (null where one was removed), and a
/// linear-probing table of 8-byte slots over them, at most half full, doubling. A build holds a
/// hundred thousand jobs; a slot costs a tenth of a string map's. Zero-initialised plus
/// named_blocks_init is empty; an empty index holds no memory.
struct NamedBlocks {
  const NamedBlockKind* const* kinds;  // indexed by BlockRecord::kind
  BlockRecord** records;
  uint32_t record_count;  // records added, removed ones included
  uint32_t record_capacity;
  NamedBlockSlot* slots;
  uint32_t slot_count;  // a power of two, or zero before the first addition
  uint32_t used_slots;  // slots that name a record, live or removed
  uint32_t removed;     // records removed since the table was last built
};

/// The first slots of an index.
constexpr uint32_t NAMED_BLOCKS_FIRST_SLOTS = 16;

/// Makes `blocks` empty; `kinds` (kept, not copied) names and destroys each record kind.
void named_blocks_init(NamedBlocks* blocks, const NamedBlockKind* const* kinds);

/// Adds `record` under the name its kind gives it, unless a live record has that name: then
/// nothing is added and `*existing` is that record (null otherwise). One probe does both.
/// On success the index owns the record. False when memory is short (nothing added).
[[nodiscard]] bool named_blocks_insert_new(NamedBlocks* blocks, BlockRecord* record,
                                           BlockRecord** existing);
/// As named_blocks_insert_new, for a record whose name hashes to `hash` (named_blocks_hash).
[[nodiscard]] bool named_blocks_insert_new_hashed(NamedBlocks* blocks, BlockRecord* record,
                                                  uint32_t hash, BlockRecord** existing);

/// The hash the index keeps for `name`.
uint32_t named_blocks_hash(std::string_view name);

/// Asks for the cache line of the slot where a probe for `hash` starts, so that the work done
/// before the probe hides the wait for it.
inline void named_blocks_prefetch(const NamedBlocks* blocks, uint32_t hash) {
  if (blocks->slot_count != 0) __builtin_prefetch(&blocks->slots[hash & (blocks->slot_count - 1)]);
}

/// The live record named `name`, or null.
BlockRecord* named_blocks_find(const NamedBlocks* blocks, const char* name);

/// As named_blocks_find, trying first the record numbered `*next` (from 0, in the order they
/// were added); `*next` then numbers the record after the one found. A list of names that
/// follows the order the blocks were added in is found record after record, without a probe
/// whose slot is mostly out of the cache.
BlockRecord* named_blocks_find_next(const NamedBlocks* blocks, const char* name, uint32_t* next);

/// Takes the record named `name` out of the index and hands it to the caller, who then owns it
/// and its name; null when there is none. The name can not be found again.
BlockRecord* named_blocks_remove(NamedBlocks* blocks, const char* name);

/// Takes every live record for which `taken(record, context)` holds out of the index, in one
/// pass over the records instead of a look-up by name for each; the caller then owns them and
/// their names, which can not be found again.
void named_blocks_remove_if(NamedBlocks* blocks,
                            bool (*taken)(const BlockRecord* record, const void* context),
                            const void* context);

/// Every record added, in order; removed ones are null.
inline std::span<BlockRecord* const> named_blocks_records(const NamedBlocks* blocks) {
  return {blocks->records, blocks->record_count};
}

/// Destroys every live record once, through its kind, and frees the arrays; the index is empty
/// afterwards. Safe to repeat.
void named_blocks_destroy(NamedBlocks* blocks);

}  // namespace quorl
