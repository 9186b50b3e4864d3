// A string-keyed hash table with open addressing, grouped probing and doubling.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorl {

struct StringMapSlot;

/// Called on every live entry when the map is destroyed; frees what the entry owns.
using StringMapDestructor = void (*)(StringMapSlot* slot);

/// One slot: a null key means never used; a key with a null value is a removed entry.
struct StringMapSlot {
  const char* key;
  void* value;
  StringMapDestructor destructor;
  uint32_t hash;
  uint32_t position;  // in a packed map: the table slot this one stands for
};

/// Computes a key's hash.
using StringMapHash = uint32_t (*)(const char* key);

/// Slots in a power-of-two array. The slot order is observable (callers walk it), so the
/// hashing and probing rules are fixed. `hash` is null for the byte-sum hash.
///
/// A byte-sum map starts packed: while it holds few keys, `slots` holds only its keyed slots,
/// in table order, each with the position it has in the table of `table_size` slots that it
/// stands for; walking them gives the table's order. The table is made (every slot at its
/// position) when the map outgrows the packed slots or would double. A data block or a job's
/// environment table holds a handful of names, and a large build holds many thousands of them.
struct StringMap {
  StringMapSlot* slots;
  uint32_t slot_count;   // the slots in `slots`
  uint32_t table_size;   // the table's slot count: homes and the foreign rule depend on it
  StringMapHash hash;
  uint32_t keyed_slots;  // slots that hold a key, live or removed
};

constexpr uint32_t STRING_MAP_INITIAL_SLOTS = 128;
/// The first slots of a map made by string_map_init_compact.
constexpr uint32_t STRING_MAP_COMPACT_SLOTS = 8;
/// The keys a packed byte-sum map holds before its table is made.
constexpr uint32_t STRING_MAP_PACKED_SLOTS = 8;

/// The sum of the key's bytes taken as signed 8-bit values.
uint32_t string_map_hash(const char* key);

/// A hash that spreads keys over the whole 32 bits (FNV-1a). The byte sum puts all keys of one
/// length into a few hundred home slots, so a map with many thousands of similar keys probes
/// through one long run on every look-up; maps whose slot order nobody walks use this instead.
/// Such a map probes linearly and doubles when half its slots hold keys: with spread hashes
/// nearly every neighbour counts as foreign, so the foreign-slot rule would keep it a few
/// percent full.
uint32_t string_map_spread_hash(const char* key);

/// The spread hash of `text`, which may hold any bytes.
uint32_t spread_hash(std::string_view text);

/// Makes `map` empty, hashing with the byte sum. Its 128 zeroed slots are allocated by the
/// first insertion, so an empty map costs no memory. Always true.
[[nodiscard]] bool string_map_init(StringMap* map);
/// Like string_map_init, hashing with `hash`; such a map starts with STRING_MAP_COMPACT_SLOTS.
[[nodiscard]] bool string_map_init_hashed(StringMap* map, StringMapHash hash);
/// Like string_map_init_hashed with the spread hash, for a map whose slot order nobody walks
/// and which holds a handful of entries: its first slots are few, and it doubles at half load.
/// Always true.
[[nodiscard]] bool string_map_init_compact(StringMap* map);
/// Stores `key` (kept as given, not copied) with `value` (never null). Does not look for an
/// equal key first. False when the table cannot grow.
[[nodiscard]] bool string_map_insert(StringMap* map, const char* key, void* value,
                                     StringMapDestructor destructor);
/// Stores `key` with `value` unless `key` is stored already: then nothing is stored and
/// `*existing` is that entry's slot (null otherwise). A map with a spread hash is probed once
/// for both. False when the table cannot grow.
[[nodiscard]] bool string_map_insert_new(StringMap* map, const char* key, void* value,
                                         StringMapDestructor destructor,
                                         StringMapSlot** existing);
/// The value stored under `key`, or null.
void* string_map_find(const StringMap* map, const char* key);
/// The live slot holding `key`, or null. Its value may be replaced in place (never by null).
StringMapSlot* string_map_find_slot(const StringMap* map, const char* key);
/// Removes the entry of `key` and hands back its stored key (the caller frees it), or null.
/// The key pointer stays in the slot so that later probes walk past it; it is never read again.
const char* string_map_remove(StringMap* map, const char* key);
/// Calls each live entry's destructor and frees the slots.
void string_map_destroy(StringMap* map);
/// Every slot in order; live entries are those with a value. A packed map gives its keyed
/// slots only, in the same order.
inline std::span<StringMapSlot> string_map_slots(const StringMap* map) {
  return {map->slots, map->slot_count};
}
/// The table position of `slot`, one of string_map_slots(map).
inline uint32_t string_map_position(const StringMap* map, const StringMapSlot* slot) {
  return map->slot_count != map->table_size ? slot->position
                                            : static_cast<uint32_t>(slot - map->slots);
}

}  // namespace quorl
