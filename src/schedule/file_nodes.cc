#include "schedule/file_nodes.h"

#include <new>

namespace quorl {

uint32_t FileNodes::find(FileTextId key) const {
  // The tag is this table's when it names a node of this key: a tag left by a table used
  // before names none, or a node of another key.
  const uint32_t number = file_text_tag(key);
  return number < nodes_.size() && nodes_[number].key_text == key ? number : NO_NODE;
}

uint32_t FileNodes::find_text(std::string_view text) const {
  const FileTextId key = file_text_find(text.data(), static_cast<uint32_t>(text.size()));
  return key == 0 ? NO_NODE : find(key);
}

bool FileNodes::add(FileTextId key, uint32_t state, uint32_t* number) {
  if (nodes_.size() >= NO_NODE - 1) return false;
  try {
    nodes_.push_back({key, state, NO_SLOT, NO_SLOT, NO_SLOT});
  } catch (const std::bad_alloc&) {
    return false;
  }
  *number = static_cast<uint32_t>(nodes_.size() - 1);
  file_text_set_tag(key, *number);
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
}

}  // namespace quorl
