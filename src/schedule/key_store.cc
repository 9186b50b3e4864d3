#include "schedule/key_store.h"

#include <cstring>
#include <new>

namespace quorl {

const char* KeyStore::copy(std::string_view text) {
  const size_t size = text.size() + 1;
  if (size > BLOCK_SIZE - used_) {
    const size_t block_size = size > BLOCK_SIZE / 4 ? size : BLOCK_SIZE;
    std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
    if (block == nullptr) return nullptr;
    char* target = block.get();
    // The list of blocks grows by throwing; a shortage there is reported as the block's is.
    try {
      if (block_size == BLOCK_SIZE) {
        blocks_.push_back(std::move(block));
      } else {
        blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(block));
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (block_size != BLOCK_SIZE) {
      // A long text gets a block of its own; the current block stays in use.
      std::memcpy(target, text.data(), text.size());
      target[text.size()] = '\0';
      return target;
    }
    used_ = 0;
  }
  char* target = blocks_.back().get() + used_;
  std::memcpy(target, text.data(), text.size());
  target[text.size()] = '\0';
  used_ += size;
  return target;
}

}  // namespace quorl
