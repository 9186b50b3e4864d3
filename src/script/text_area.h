// Stable text storage for parsed commands: texts never move once stored, so pieces, parameters
// and bindings can point at them for the life of their owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorl {

/// Append-only storage of NUL-terminated texts in chunks that double in size. A stored text
/// keeps its address until the area is destroyed.
class TextArea {
 public:
  /// `first_chunk` is the size of the first chunk; later ones double.
  explicit TextArea(size_t first_chunk = 1024) : next_chunk_(first_chunk) {}

  /// Copies `text` with a NUL behind it and returns the copy. Never null.
  const char* store(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t next_chunk_;
};

/// Interned names: equal texts give the same pointer, so names can be compared by address.
class NamePool {
 public:
  NamePool() : area_(128) {}

  /// The pool's copy of `name`, stored on first use.
  const char* intern(std::string_view name);

 private:
  TextArea area_;
  std::unordered_set<std::string_view> names_;
};

}  // namespace quorl
