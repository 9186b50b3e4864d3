#include "schedule/path_map.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace quorl {
namespace {

constexpr uint32_t FIRST_INDEX_SIZE = 128;

// `stored` (NUL-terminated) equals `key`, read in one pass.
bool same_key(const char* stored, std::string_view key) {
  return std::strncmp(stored, key.data(), key.size()) == 0 && stored[key.size()] == '\0';
}

}  // namespace

// FNV-1a: file keys of one build share long prefixes and differ in a few characters.
uint32_t PathMap::hash_of(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

// The index slot that holds `key`'s entry, or the empty slot where it would go.
PathMap::Slot* PathMap::slot_for(std::string_view key, uint32_t hash) {
  const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
  for (uint32_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = index_[at];
    if (slot.number == EMPTY) return &slot;
    if (slot.hash != hash) continue;
    const Entry& entry = entries_[slot.number];
    if (entry.list != nullptr && same_key(entry.key, key)) return &slot;
  }
}

PathMap::Entry* PathMap::find(std::string_view key, uint32_t hash) {
  if (index_.empty()) return nullptr;
  const Slot* slot = slot_for(key, hash);
  return slot->number == EMPTY ? nullptr : &entries_[slot->number];
}

bool PathMap::grow() {
  const size_t size = index_.empty() ? FIRST_INDEX_SIZE : index_.size() * 2;
  if (size > (size_t{1} << 31)) return false;
  std::vector<Slot, BulkArrayAllocator<Slot>> bigger;
  try {
    bigger.resize(size, Slot{EMPTY, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  index_.swap(bigger);
  const uint32_t mask = static_cast<uint32_t>(size) - 1;
  // Removed entries keep their numbers but leave the index.
  for (uint32_t number = 0; number < entries_.size(); ++number) {
    if (entries_[number].list == nullptr) continue;
    uint32_t at = entries_[number].hash & mask;
    while (index_[at].number != EMPTY) at = (at + 1) & mask;
    index_[at] = {number, entries_[number].hash};
  }
  return true;
}

bool PathMap::insert(const char* key, PathRefList* list, uint32_t hash) {
  if (entries_.size() >= UINT32_MAX - 1) return false;
  if ((entries_.size() + 1) * 2 > index_.size() && !grow()) return false;
  // The entry is stored first: when its vector cannot grow, the index is left as it was.
  try {
    entries_.push_back({key, list, hash});
  } catch (const std::bad_alloc&) {
    return false;
  }
  *slot_for(key, hash) = {static_cast<uint32_t>(entries_.size() - 1), hash};
  return true;
}

PathRefList* PathMap::remove(std::string_view key) {
  Entry* entry = find(key);
  if (entry == nullptr) return nullptr;
  PathRefList* list = entry->list;
  // The entry stays in the index so that probes still walk past it; it no longer matches.
  entry->list = nullptr;
  return list;
}

void PathMap::clear() {
  for (Entry& entry : entries_) std::free(entry.list);
  entries_.clear();
  entries_.shrink_to_fit();
  index_.clear();
  index_.shrink_to_fit();
}

}  // namespace quorl
