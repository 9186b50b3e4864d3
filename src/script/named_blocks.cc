#include "script/named_blocks.h"

#include <cstdlib>
#include <cstring>

#include "runtime/bulk_memory.h"
#include "runtime/string_map.h"

namespace quorl {
namespace {

constexpr uint32_t FIRST_RECORDS = 16;

const char* name_of(const NamedBlocks* blocks, const BlockRecord* record) {
  return blocks->kinds[record->kind]->name(record);
}

// The record a slot names, or null for a removed one. The slot must name a record.
BlockRecord* record_of(const NamedBlocks* blocks, const NamedBlockSlot& slot) {
  return blocks->records[slot.record - 1];
}

// Makes a table of at least twice the live records plus the one about to be added, holding
// every live record; removed ones are left behind.
bool grow_table(NamedBlocks* blocks) {
  uint32_t live = 0;
  for (uint32_t i = 0; i < blocks->record_count; ++i) live += blocks->records[i] != nullptr;
  uint32_t count = blocks->slot_count != 0 ? blocks->slot_count : NAMED_BLOCKS_FIRST_SLOTS;
  while ((uint64_t{live} + 1) * 2 > count) {
    if (count > UINT32_MAX / 2) return false;
    count *= 2;
  }
  auto* slots =
      static_cast<NamedBlockSlot*>(bulk_array_zeroed(size_t{count} * sizeof(NamedBlockSlot)));
  if (slots == nullptr) return false;
  const uint32_t mask = count - 1;
  for (uint32_t i = 0; i < blocks->slot_count; ++i) {
    const NamedBlockSlot& old = blocks->slots[i];
    if (old.record == 0 || record_of(blocks, old) == nullptr) continue;
    uint32_t index = old.hash & mask;
    while (slots[index].record != 0) index = (index + 1) & mask;
    slots[index] = old;
  }
  std::free(blocks->slots);
  blocks->slots = slots;
  blocks->slot_count = count;
  blocks->used_slots = live;
  blocks->removed = 0;
  return true;
}

bool grow_records(NamedBlocks* blocks) {
  if (blocks->record_capacity > UINT32_MAX / 4) return false;
  const uint32_t capacity =
      blocks->record_capacity != 0 ? blocks->record_capacity * 2 : FIRST_RECORDS;
  auto* records = static_cast<BlockRecord**>(bulk_array(size_t{capacity} * sizeof(BlockRecord*)));
  if (records == nullptr) return false;
  if (blocks->record_count != 0) {
    std::memcpy(static_cast<void*>(records), blocks->records,
                size_t{blocks->record_count} * sizeof(BlockRecord*));
  }
  std::free(blocks->records);
  blocks->records = records;
  blocks->record_capacity = capacity;
  return true;
}

// The slot of the live record named `name`, or null.
NamedBlockSlot* find_slot(const NamedBlocks* blocks, const char* name) {
  if (blocks->slot_count == 0) return nullptr;
  const uint32_t hash = string_map_spread_hash(name);
  const uint32_t mask = blocks->slot_count - 1;
  for (uint32_t index = hash & mask;; index = (index + 1) & mask) {
    NamedBlockSlot& slot = blocks->slots[index];
    if (slot.record == 0) return nullptr;
    if (slot.hash != hash) continue;
    const BlockRecord* record = record_of(blocks, slot);
    if (record != nullptr && std::strcmp(name_of(blocks, record), name) == 0) return &slot;
  }
}

}  // namespace

void named_blocks_init(NamedBlocks* blocks, const NamedBlockKind* const* kinds) {
  *blocks = NamedBlocks{};
  blocks->kinds = kinds;
}

uint32_t named_blocks_hash(std::string_view name) { return spread_hash(name); }

bool named_blocks_insert_new(NamedBlocks* blocks, BlockRecord* record, BlockRecord** existing) {
  return named_blocks_insert_new_hashed(blocks, record,
                                        named_blocks_hash(name_of(blocks, record)), existing);
}

bool named_blocks_insert_new_hashed(NamedBlocks* blocks, BlockRecord* record, uint32_t hash,
                                    BlockRecord** existing) {
  *existing = nullptr;
  // Both arrays have room before the probe, so that a shortage adds nothing.
  if ((uint64_t{blocks->used_slots} + 1) * 2 > blocks->slot_count && !grow_table(blocks)) {
    return false;
  }
  if (blocks->record_count == blocks->record_capacity && !grow_records(blocks)) return false;
  const char* name = name_of(blocks, record);
  const uint32_t mask = blocks->slot_count - 1;
  // Without removed records a slot of another hash is walked past without reading its record:
  // the records array is as large as the table and mostly out of the cache.
  const bool any_removed = blocks->removed != 0;
  // The walk a look-up takes; the record goes into the first slot of a removed record on the
  // way, or else into the empty slot that ends it. The table is at most half full, so one
  // comes.
  NamedBlockSlot* target = nullptr;
  for (uint32_t index = hash & mask;; index = (index + 1) & mask) {
    NamedBlockSlot& slot = blocks->slots[index];
    if (slot.record == 0) {
      if (target == nullptr) {
        target = &slot;
        ++blocks->used_slots;
      }
      break;
    }
    if (slot.hash != hash && !any_removed) continue;
    BlockRecord* other = record_of(blocks, slot);
    if (other == nullptr) {
      if (target == nullptr) target = &slot;
    } else if (slot.hash == hash && std::strcmp(name_of(blocks, other), name) == 0) {
      *existing = other;
      return true;
    }
  }
  blocks->records[blocks->record_count] = record;
  *target = {hash, ++blocks->record_count};
  return true;
}

BlockRecord* named_blocks_find(const NamedBlocks* blocks, const char* name) {
  const NamedBlockSlot* slot = find_slot(blocks, name);
  return slot != nullptr ? record_of(blocks, *slot) : nullptr;
}

BlockRecord* named_blocks_find_next(const NamedBlocks* blocks, const char* name, uint32_t* next) {
  if (*next < blocks->record_count) {
    // Names are unique among live records: a live record of that name is the one.
    BlockRecord* record = blocks->records[*next];
    if (record != nullptr && std::strcmp(name_of(blocks, record), name) == 0) {
      ++*next;
      return record;
    }
  }
  const NamedBlockSlot* slot = find_slot(blocks, name);
  if (slot == nullptr) return nullptr;
  *next = slot->record;
  return record_of(blocks, *slot);
}

BlockRecord* named_blocks_remove(NamedBlocks* blocks, const char* name) {
  const NamedBlockSlot* slot = find_slot(blocks, name);
  if (slot == nullptr) return nullptr;
  // The slot stays and names an empty record: later probes walk past it.
  BlockRecord* record = record_of(blocks, *slot);
  blocks->records[slot->record - 1] = nullptr;
  ++blocks->removed;
  return record;
}

void named_blocks_remove_if(NamedBlocks* blocks,
                            bool (*taken)(const BlockRecord* record, const void* context),
                            const void* context) {
  // The slots stay and name empty records, as named_blocks_remove leaves them.
  for (uint32_t i = 0; i < blocks->record_count; ++i) {
    const BlockRecord* record = blocks->records[i];
    if (record != nullptr && taken(record, context)) {
      blocks->records[i] = nullptr;
      ++blocks->removed;
    }
  }
}

void named_blocks_destroy(NamedBlocks* blocks) {
  for (uint32_t i = 0; i < blocks->record_count; ++i) {
    BlockRecord* record = blocks->records[i];
    if (record != nullptr) blocks->kinds[record->kind]->destroy(record);
  }
  std::free(blocks->records);
  std::free(blocks->slots);
  named_blocks_init(blocks, blocks->kinds);
}

}  // namespace quorl
