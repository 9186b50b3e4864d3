#include "runtime/string_map.h"

#include <cstdlib>
#include <cstring>

#include "runtime/bulk_memory.h"

namespace quorl {
namespace {

// Foreign slots hold keys whose hash differs above the slot count: another home group.
constexpr int FOREIGN_LIMIT = 4;

bool is_foreign(const StringMapSlot& slot, uint32_t hash, uint32_t count) {
  return ((slot.hash ^ hash) & ~(count - 1)) != 0;
}

// Byte-sum maps limit their probes by the foreign-slot rule; spread-hash maps by their load.
bool counts_foreign(const StringMap* map) { return map->hash == nullptr; }

// Finds the slot that an insertion of `hash` takes in `slots`, or null when the probe would
// pass a fourth foreign slot (when `grouped`) or has walked the whole table.
StringMapSlot* insertion_slot(StringMapSlot* slots, uint32_t count, uint32_t hash, bool grouped) {
  int foreign = 0;
  uint32_t index = hash & (count - 1);
  for (uint32_t walked = 0; walked < count; ++walked, index = (index + 1) & (count - 1)) {
    StringMapSlot& slot = slots[index];
    if (slot.value == nullptr) return &slot;
    if (grouped && is_foreign(slot, hash, count) && ++foreign == FOREIGN_LIMIT) return nullptr;
  }
  return nullptr;
}

// Moves every live entry into a new array of twice the size, doubling again when an entry
// meets a fourth foreign slot during the move.
bool grow(StringMap* map) {
  uint32_t count = map->slot_count;
  for (;;) {
    count *= 2;
    if (count == 0) return false;
    auto* slots = static_cast<StringMapSlot*>(bulk_array_zeroed(size_t{count} * sizeof(StringMapSlot)));
    if (slots == nullptr) return false;
    bool moved_all = true;
    uint32_t moved = 0;
    for (uint32_t i = 0; i < map->slot_count && moved_all; ++i) {
      const StringMapSlot& old = map->slots[i];
      if (old.value == nullptr) continue;
      StringMapSlot* target = insertion_slot(slots, count, old.hash, counts_foreign(map));
      if (target == nullptr) {
        moved_all = false;
      } else {
        *target = old;
        ++moved;
      }
    }
    if (moved_all) {
      std::free(map->slots);
      map->slots = slots;
      map->slot_count = count;
      map->table_size = count;
      map->keyed_slots = moved;
      return true;
    }
    std::free(slots);
  }
}

// The slots come with the first entry: most of a script's maps (a job's environment tables,
// its data) stay empty, and a build may hold a hundred thousand of them. Byte-sum maps start
// packed, standing for a table of 128 slots, as their slot order depends on the count;
// spread-hash maps, whose order nobody walks, start small and grow with their load.
bool first_slots(StringMap* map) {
  if (counts_foreign(map)) {
    const size_t bytes = STRING_MAP_PACKED_SLOTS * sizeof(StringMapSlot);
    map->slots = static_cast<StringMapSlot*>(std::malloc(bytes));
    if (map->slots == nullptr) return false;
    map->slot_count = 0;
    map->table_size = STRING_MAP_INITIAL_SLOTS;
    return true;
  }
  map->slots =
      static_cast<StringMapSlot*>(std::calloc(STRING_MAP_COMPACT_SLOTS, sizeof(StringMapSlot)));
  if (map->slots == nullptr) return false;
  map->slot_count = map->table_size = STRING_MAP_COMPACT_SLOTS;
  return true;
}

bool is_packed(const StringMap* map) { return map->slot_count != map->table_size; }

// The packed slot standing for table slot `position`, or null for a slot never used.
StringMapSlot* packed_at(const StringMap* map, uint32_t position) {
  for (uint32_t i = 0; i < map->slot_count; ++i) {
    if (map->slots[i].position == position) return &map->slots[i];
  }
  return nullptr;
}

// The look-up of the full table, over the slots it would hold.
StringMapSlot* packed_find(const StringMap* map, const char* key, uint32_t hash) {
  const uint32_t count = map->table_size;
  int foreign = 0;
  uint32_t position = hash & (count - 1);
  for (uint32_t walked = 0; walked < count; ++walked, position = (position + 1) & (count - 1)) {
    StringMapSlot* slot = packed_at(map, position);
    if (slot == nullptr) return nullptr;
    if (is_foreign(*slot, hash, count)) {
      if (++foreign == FOREIGN_LIMIT) return nullptr;
    } else if (slot->value != nullptr && std::strcmp(slot->key, key) == 0) {
      return slot;
    }
  }
  return nullptr;
}

// The insertion of the full table, over the slots it would hold. False when the table must be
// made first: the probe would pass a fourth foreign slot (the table doubles), or the key needs
// a slot never used while every packed slot is taken.
bool packed_insert(StringMap* map, const StringMapSlot& entry) {
  const uint32_t count = map->table_size;
  int foreign = 0;
  uint32_t position = entry.hash & (count - 1);
  for (uint32_t walked = 0; walked < count; ++walked, position = (position + 1) & (count - 1)) {
    StringMapSlot* slot = packed_at(map, position);
    if (slot != nullptr && slot->value != nullptr) {
      if (is_foreign(*slot, entry.hash, count) && ++foreign == FOREIGN_LIMIT) return false;
      continue;
    }
    if (slot != nullptr) {
      // A removed entry's slot is taken again.
      *slot = entry;
      slot->position = position;
      return true;
    }
    if (map->slot_count == STRING_MAP_PACKED_SLOTS) return false;
    uint32_t at = 0;
    while (at < map->slot_count && map->slots[at].position < position) ++at;
    std::memmove(static_cast<void*>(map->slots + at + 1), map->slots + at,
                 (map->slot_count - at) * sizeof(StringMapSlot));
    map->slots[at] = entry;
    map->slots[at].position = position;
    ++map->slot_count;
    ++map->keyed_slots;
    return true;
  }
  return false;
}

// Makes the table a packed map stands for, every slot at its position.
bool unpack(StringMap* map) {
  const uint32_t count = map->table_size;
  auto* slots = static_cast<StringMapSlot*>(std::calloc(count, sizeof(StringMapSlot)));
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < map->slot_count; ++i) slots[map->slots[i].position] = map->slots[i];
  std::free(map->slots);
  map->slots = slots;
  map->slot_count = count;
  return true;
}

uint32_t key_hash(const StringMap* map, const char* key) {
  return map->hash != nullptr ? map->hash(key) : string_map_hash(key);
}

}  // namespace

uint32_t string_map_hash(const char* key) {
  uint32_t sum = 0;
  for (const char* p = key; *p != '\0'; ++p) {
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
  }
  return sum;
}

uint32_t string_map_spread_hash(const char* key) { return spread_hash(key); }

uint32_t spread_hash(std::string_view text) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

bool string_map_init(StringMap* map) { return string_map_init_hashed(map, nullptr); }

bool string_map_init_compact(StringMap* map) {
  return string_map_init_hashed(map, string_map_spread_hash);
}

bool string_map_init_hashed(StringMap* map, StringMapHash hash) {
  map->hash = hash;
  map->slots = nullptr;
  map->slot_count = 0;
  map->table_size = 0;
  map->keyed_slots = 0;
  return true;
}

bool string_map_insert(StringMap* map, const char* key, void* value,
                       StringMapDestructor destructor) {
  if (map->slots == nullptr && !first_slots(map)) return false;
  if (!counts_foreign(map) && (map->keyed_slots + 1) * 2 > map->slot_count && !grow(map)) {
    return false;
  }
  uint32_t hash = key_hash(map, key);
  if (is_packed(map)) {
    if (packed_insert(map, {key, value, destructor, hash, 0})) return true;
    if (!unpack(map)) return false;
  }
  for (;;) {
    StringMapSlot* slot = insertion_slot(map->slots, map->slot_count, hash, counts_foreign(map));
    if (slot != nullptr) {
      if (slot->key == nullptr) ++map->keyed_slots;
      *slot = {key, value, destructor, hash, 0};
      return true;
    }
    if (!grow(map)) return false;
  }
}

bool string_map_insert_new(StringMap* map, const char* key, void* value,
                           StringMapDestructor destructor, StringMapSlot** existing) {
  *existing = nullptr;
  if (counts_foreign(map)) {
    // The byte-sum maps stop a look-up and an insertion by different rules: two probes.
    *existing = string_map_find_slot(map, key);
    return *existing != nullptr || string_map_insert(map, key, value, destructor);
  }
  if (map->slots == nullptr && !first_slots(map)) return false;
  if ((map->keyed_slots + 1) * 2 > map->slot_count && !grow(map)) return false;
  const uint32_t hash = key_hash(map, key);
  for (;;) {
    // The walk a look-up takes; the insertion takes the first slot without a value on it, as
    // string_map_insert does.
    const uint32_t count = map->slot_count;
    StringMapSlot* target = nullptr;
    uint32_t index = hash & (count - 1);
    for (uint32_t walked = 0; walked < count; ++walked, index = (index + 1) & (count - 1)) {
      StringMapSlot& slot = map->slots[index];
      if (slot.key == nullptr) {
        if (target == nullptr) target = &slot;
        break;
      }
      if (slot.value == nullptr) {
        if (target == nullptr) target = &slot;
      } else if (slot.hash == hash && std::strcmp(slot.key, key) == 0) {
        *existing = &slot;
        return true;
      }
    }
    if (target != nullptr) {
      if (target->key == nullptr) ++map->keyed_slots;
      *target = {key, value, destructor, hash, 0};
      return true;
    }
    if (!grow(map)) return false;
  }
}

StringMapSlot* string_map_find_slot(const StringMap* map, const char* key) {
  if (map->slots == nullptr) return nullptr;
  uint32_t hash = key_hash(map, key);
  if (is_packed(map)) return packed_find(map, key, hash);
  uint32_t count = map->slot_count;
  int foreign = 0;
  uint32_t index = hash & (count - 1);
  for (uint32_t walked = 0; walked < count; ++walked, index = (index + 1) & (count - 1)) {
    StringMapSlot& slot = map->slots[index];
    if (slot.key == nullptr) return nullptr;
    if (counts_foreign(map) && is_foreign(slot, hash, count)) {
      if (++foreign == FOREIGN_LIMIT) return nullptr;
    } else if (slot.value != nullptr && std::strcmp(slot.key, key) == 0) {
      return &slot;
    }
  }
  return nullptr;
}

void* string_map_find(const StringMap* map, const char* key) {
  StringMapSlot* slot = string_map_find_slot(map, key);
  return slot != nullptr ? slot->value : nullptr;
}

const char* string_map_remove(StringMap* map, const char* key) {
  StringMapSlot* slot = string_map_find_slot(map, key);
  if (slot == nullptr) return nullptr;
  slot->value = nullptr;
  slot->destructor = nullptr;
  return slot->key;
}

void string_map_destroy(StringMap* map) {
  for (uint32_t i = 0; i < map->slot_count; ++i) {
    StringMapSlot& slot = map->slots[i];
    if (slot.value != nullptr && slot.destructor != nullptr) slot.destructor(&slot);
  }
  std::free(map->slots);
  map->slots = nullptr;
  map->slot_count = 0;
  map->table_size = 0;
}

}  // namespace quorl
