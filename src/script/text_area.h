// Stable text storage for parsed commands: texts never move once stored, so pieces, parameters
// and bindings can point at them for the life of their owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace quorl {

/// Append-only storage of NUL-terminated texts in chunks that double in size. A stored text
/// keeps its address until the area is destroyed. An area that stores nothing allocates nothing.
class TextArea {
 public:
  /// `first_chunk` is the size of the first chunk (smaller when little is stored); later ones
  /// double.
  explicit TextArea(size_t first_chunk = 1024) : first_chunk_(first_chunk) {}
  ~TextArea();
  TextArea(TextArea&& other) noexcept;
  TextArea& operator=(TextArea&& other) noexcept;
  TextArea(const TextArea&) = delete;
  TextArea& operator=(const TextArea&) = delete;

  /// Copies `text` with a NUL behind it and returns the copy. Never null.
  const char* store(std::string_view text);

 private:
  struct Chunk;
  void release();

  // The newest chunk; each chunk links to the one before. A job or step holds one area, and a
  // build holds a hundred thousand jobs: the area is kept to two words.
  Chunk* current_ = nullptr;
  size_t first_chunk_;
};

/// Interned names: equal texts give the same pointer, so names can be compared by address.
class NamePool {
 public:
  NamePool() : area_(128) {}

  /// The pool's copy of `name`, stored on first use.
  const char* intern(std::string_view name);

 private:
  TextArea area_;
  // Made with the first name: most jobs expand no name at all.
  std::unique_ptr<std::unordered_set<std::string_view>> names_;
};

}  // namespace quorl
