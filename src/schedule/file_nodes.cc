#include "schedule/file_nodes.h"

#include <cstring>
#include <new>

#include "runtime/string_map.h"

namespace quorl {
namespace {

constexpr uint32_t FIRST_INDEX_SIZE = 128;

// `stored` (NUL-terminated) equals `key`, read in one pass.
bool same_key(const char* stored, std::string_view key) {
  return std::strncmp(stored, key.data(), key.size()) == 0 && stored[key.size()] == '\0';
}

}  // namespace

// File keys of one build share long prefixes and differ in a few characters.
uint32_t FileNodes::hash_of(std::string_view key) { return spread_hash(key); }

uint32_t FileNodes::find(std::string_view key, uint32_t hash) const {
  if (index_.empty()) return NO_NODE;
  const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
  for (uint32_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = index_[at];
    if (slot.number == NO_NODE) return NO_NODE;
    if (slot.hash == hash && same_key(nodes_[slot.number].key(), key)) return slot.number;
  }
}

bool FileNodes::grow() {
  const size_t size = index_.empty() ? FIRST_INDEX_SIZE : index_.size() * 2;
  if (size > (size_t{1} << 31)) return false;
  std::vector<Slot, BulkArrayAllocator<Slot>> bigger;
  try {
    bigger.resize(size, Slot{NO_NODE, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  index_.swap(bigger);
  const uint32_t mask = static_cast<uint32_t>(size) - 1;
  for (uint32_t number = 0; number < nodes_.size(); ++number) {
    uint32_t at = nodes_[number].hash & mask;
    while (index_[at].number != NO_NODE) at = (at + 1) & mask;
    index_[at] = {number, nodes_[number].hash};
  }
  return true;
}

bool FileNodes::add(FileTextId key, uint32_t hash, uint32_t state, uint32_t* number) {
  if (nodes_.size() >= NO_NODE - 1) return false;
  if ((nodes_.size() + 1) * 2 > index_.size() && !grow()) return false;
  // The node is stored first: when its vector cannot grow, the index is left as it was.
  try {
    nodes_.push_back({key, hash, state, NO_SLOT, NO_SLOT, NO_SLOT});
  } catch (const std::bad_alloc&) {
    return false;
  }
  *number = static_cast<uint32_t>(nodes_.size() - 1);
  const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
  uint32_t at = hash & mask;
  while (index_[at].number != NO_NODE) at = (at + 1) & mask;
  index_[at] = {*number, hash};
  return true;
}

bool FileNodes::reserve(size_t count) {
  try {
    nodes_.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void FileNodes::clear() {
  nodes_.clear();
  nodes_.shrink_to_fit();
  index_.clear();
  index_.shrink_to_fit();
}

}  // namespace quorl
