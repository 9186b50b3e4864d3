// A table from file key to the jobs that use the file, for the scheduler's three path maps.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/bulk_memory.h"
#include "schedule/path_ref_list.h"

namespace quorl {

/// Keys are texts owned elsewhere (the scheduler's key store). Entries are kept in the order
/// they were first stored, which is the order in which they are walked: a report that lists
/// files (the missing inputs) then follows the order in which the script first needed them.
/// A build holds hundreds of thousands of keys, so the index is open addressing over 32-bit
/// entry numbers at most half full.
class PathMap {
 public:
  struct Entry {
    const char* key;
    PathRefList* list;  // null once removed
    uint32_t hash;
  };

  PathMap() = default;
  ~PathMap() { clear(); }
  PathMap(const PathMap&) = delete;
  PathMap& operator=(const PathMap&) = delete;

  /// The hash of `key`: a key looked up in several maps in a row is hashed once.
  static uint32_t hash_of(std::string_view key);
  /// The live entry of `key`, or null.
  Entry* find(std::string_view key) { return find(key, hash_of(key)); }
  /// The live entry of `key`, whose hash_of is `hash`, or null.
  Entry* find(std::string_view key, uint32_t hash);
  /// Stores `list` under `key` (kept as given). The key must not be stored already. False
  /// when memory is short.
  [[nodiscard]] bool insert(const char* key, PathRefList* list) { return insert(key, list, hash_of(key)); }
  /// insert with the key's hash_of already known.
  [[nodiscard]] bool insert(const char* key, PathRefList* list, uint32_t hash);
  /// Removes the entry of `key` and hands back its list, or null. The caller frees the list.
  PathRefList* remove(std::string_view key);
  /// Every entry in insertion order; removed ones have a null list.
  const std::vector<Entry>& entries() const { return entries_; }
  /// Frees every list and forgets every entry.
  void clear();

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;
  // The hash sits beside the entry number so that a probe past a foreign key touches neither
  // the entry nor its text: with a few hundred thousand keys each of those is a cache miss.
  struct Slot {
    uint32_t number;  // EMPTY when unused
    uint32_t hash;
  };
  [[nodiscard]] bool grow();
  Slot* slot_for(std::string_view key, uint32_t hash);

  std::vector<Entry> entries_;
  std::vector<Slot, BulkArrayAllocator<Slot>> index_;
};

}  // namespace quorl
