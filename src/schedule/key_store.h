// Storage for the scheduler's map keys: copied once, freed together with the scheduler.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quorl {

/// Hands out NUL-terminated copies of texts from large blocks: the file nodes' keys, freed all
/// together when the store is released, which spares one allocation and one free per file.
class KeyStore {
 public:
  /// A copy of `text`, or null when memory is short.
  const char* copy(std::string_view text);

 private:
  static constexpr size_t BLOCK_SIZE = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = BLOCK_SIZE;
};

}  // namespace quorl
