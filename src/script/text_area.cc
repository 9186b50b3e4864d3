#include "script/text_area.h"

#include <algorithm>
#include <cstring>

namespace quorl {

const char* TextArea::store(std::string_view text) {
  const size_t needed = text.size() + 1;
  if (capacity_ - used_ < needed) {
    const size_t size = std::max(next_chunk_, needed);
    chunks_.push_back(std::make_unique<char[]>(size));
    next_chunk_ = size * 2;
    used_ = 0;
    capacity_ = size;
  }
  char* copy = chunks_.back().get() + used_;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  used_ += needed;
  return copy;
}

const char* NamePool::intern(std::string_view name) {
  const auto found = names_.find(name);
  if (found != names_.end()) return found->data();
  const char* copy = area_.store(name);
  names_.insert(std::string_view(copy, name.size()));
  return copy;
}

}  // namespace quorl
