// Stable text storage for parsed commands: texts never move once stored, so pieces, parameters
// and bindings can point at them for the life of their owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorl {

struct CommandList;

/// Append-only storage of NUL-terminated texts in chunks that double in size up to a mebibyte.
/// A stored text keeps its address until the area is destroyed. An area that stores nothing
/// allocates nothing.
class TextArea {
 public:
  /// `first_chunk` is the size of the first chunk; later ones double.
  explicit TextArea(size_t first_chunk) : first_chunk_(first_chunk) {}
  ~TextArea();
  TextArea(TextArea&& other) noexcept;
  TextArea& operator=(TextArea&& other) noexcept;
  TextArea(const TextArea&) = delete;
  TextArea& operator=(const TextArea&) = delete;

  /// Copies `text` with a NUL behind it and returns the copy. Never null.
  const char* store(std::string_view text);

  /// Forgets every text stored so far; the newest chunk is kept for the texts that follow.
  void clear();

  /// `size` bytes aligned to `alignment` (a power of two, at most 16), not initialised. Never
  /// null.
  void* allocate(size_t size, size_t alignment);

 private:
  struct Chunk;
  void release();

  // The newest chunk; each chunk links to the one before.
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
  // Made with the first name: most scripts expand few names.
  std::unique_ptr<std::unordered_set<std::string_view>> names_;
};

/// The texts of a script's commands: one area and one name pool for the script, its steps and
/// every job taken from it, so that no job holds an area of its own and an included step's
/// texts are shared rather than copied. Counted: the last holder to let go frees them, which
/// may be a job that outlives the script.
class SharedTexts {
 public:
  /// A new set with one holder; null when memory is short.
  static SharedTexts* create();
  /// Adds a holder to `texts` and returns it.
  static SharedTexts* hold(SharedTexts* texts);
  /// Drops a holder of `texts` (null is ignored); the last one frees the set.
  static void release(SharedTexts* texts);

  TextArea area{4096};
  NamePool names;
  // The jobs' kept command lists, an open-addressed set by their hash: a null slot is free.
  std::vector<const CommandList*> command_lists;
  size_t command_list_count = 0;

 private:
  SharedTexts() = default;
  uint32_t holders_ = 1;
};

}  // namespace quorl
