#include "schedule/file_nodes.h"

#include <new>

namespace quorl {
namespace {

constexpr uint32_t FIRST_INDEX_SIZE = 128;

// Text numbers of one build come close together (a chunk and an offset): multiplied and
// folded, they spread over the index.
uint32_t slot_hash(FileTextId key) {
  const uint32_t product = key * 0x9E3779B1u;
  return product ^ (product >> 15);
}

}  // namespace

uint32_t FileNodes::find(FileTextId key) const {
  if (index_.empty()) return NO_NODE;
  const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
  for (uint32_t at = slot_hash(key) & mask;; at = (at + 1) & mask) {
    const Slot& slot = index_[at];
    if (slot.number == NO_NODE || slot.key == key) return slot.number;
  }
}

uint32_t FileNodes::find_text(std::string_view text) const {
  const FileTextId key = file_text_find(text.data(), static_cast<uint32_t>(text.size()));
  return key == 0 ? NO_NODE : find(key);
}

void FileNodes::place(uint32_t number, FileTextId key) {
  const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
  uint32_t at = slot_hash(key) & mask;
  while (index_[at].number != NO_NODE) at = (at + 1) & mask;
  index_[at] = {number, key};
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
  for (const Slot& slot : bigger) {
    if (slot.number != NO_NODE) place(slot.number, slot.key);
  }
  return true;
}

bool FileNodes::add(FileTextId key, uint32_t state, uint32_t* number) {
  if (nodes_.size() >= NO_NODE - 1) return false;
  if ((nodes_.size() + 1) * 2 > index_.size() && !grow()) return false;
  // The node is stored first: when its vector cannot grow, the index is left as it was.
  try {
    nodes_.push_back({key, state, NO_SLOT, NO_SLOT, NO_SLOT});
  } catch (const std::bad_alloc&) {
    return false;
  }
  *number = static_cast<uint32_t>(nodes_.size() - 1);
  place(*number, key);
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
