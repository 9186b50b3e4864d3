/*
 * TextArea hands out bytes from a singly linked chain of chunks, newest first, each header
 * directly followed by its bytes. store copies a text with a NUL through allocate. NamePool keeps
 * views of its own stored copies in a hash set, so equal names return one pointer. SharedTexts
 * counts holders through hold and release and deletes itself when the last one lets go.
 */
#include "script/text_area.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace quorl {

// A chunk's header; its bytes follow it.
struct TextArea::Chunk {
  Chunk* previous;
  size_t size;
  size_t used;

  // The bytes start right after the header; aligned_offset corrects any misalignment that follows
  // from this.
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Chunks stop doubling here: a large script's last chunk wastes at most this much.
constexpr size_t LARGEST_CHUNK = size_t{1} << 20;

}  // namespace

TextArea::~TextArea() { release(); }

// The source keeps no chunks, so its destructor frees nothing; first_chunk_ is copied.
TextArea::TextArea(TextArea&& other) noexcept
    : current_(std::exchange(other.current_, nullptr)), first_chunk_(other.first_chunk_) {}

TextArea& TextArea::operator=(TextArea&& other) noexcept {
  if (this != &other) {
    // This area's own chunks are freed before it takes over the other's.
    release();
    current_ = std::exchange(other.current_, nullptr);
    first_chunk_ = other.first_chunk_;
  }
  return *this;
}

// Frees from the newest chunk back to the oldest.
void TextArea::release() {
  while (current_ != nullptr) {
    Chunk* previous = current_->previous;
    ::operator delete(current_);
    current_ = previous;
  }
}

void TextArea::clear() {
  if (current_ == nullptr) return;
  Chunk* kept = current_;
  // current_ is moved to the older chunks so that release frees only those, leaving `kept` out of
  // the loop.
  current_ = kept->previous;
  release();
  kept->previous = nullptr;
  kept->used = 0;
  current_ = kept;
}

namespace {

// The first offset at or after `used` in `bytes` that is a multiple of `alignment`.
size_t aligned_offset(const char* bytes, size_t used, size_t alignment) {
  // Example: with alignment 8 and an end address whose remainder is 5, the offset grows by 3; an
  // already aligned address gives (8 - 0) % 8 = 0.
  const uintptr_t address = reinterpret_cast<uintptr_t>(bytes) + used;
  return used + ((alignment - address % alignment) % alignment);
}

}  // namespace

void* TextArea::allocate(size_t size, size_t alignment) {
  if (current_ == nullptr ||
      aligned_offset(current_->bytes(), current_->used, alignment) + size > current_->size) {
    const size_t wanted =
        current_ == nullptr ? first_chunk_ : std::min(current_->size * 2, LARGEST_CHUNK);
    // At least size + alignment - 1 bytes, so an oversized request fits however its start must
    // shift. Example: a first chunk of 16 and a 30-byte text with alignment 1 gives a 30-byte
    // chunk.
    const size_t chunk_size = std::max(wanted, size + alignment - 1);
    // Not zero-filled: every byte handed out is written first.
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + chunk_size));
    *chunk = {current_, chunk_size, 0};
    current_ = chunk;
  }
  const size_t offset = aligned_offset(current_->bytes(), current_->used, alignment);
  current_->used = offset + size;
  return current_->bytes() + offset;
}

const char* TextArea::store(std::string_view text) {
  char* copy = static_cast<char*>(allocate(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

const char* NamePool::intern(std::string_view name) {
  // Created on first use, so a pool that is never used holds no set.
  if (names_ == nullptr) names_ = std::make_unique<std::unordered_set<std::string_view>>();
  const auto found = names_->find(name);
  // The stored copy is NUL-terminated, so the view's data() serves as a C string.
  if (found != names_->end()) return found->data();
  const char* copy = area_.store(name);
  // The key views the pool's copy, not the caller's memory, which may go away.
  names_->insert(std::string_view(copy, name.size()));
  return copy;
}

SharedTexts* SharedTexts::create() { return new (std::nothrow) SharedTexts(); }

SharedTexts* SharedTexts::hold(SharedTexts* texts) {
  ++texts->holders_;
  return texts;
}

void SharedTexts::release(SharedTexts* texts) {
  // The set is deleted when the holder count drops to zero.
  if (texts != nullptr && --texts->holders_ == 0) delete texts;
}

}  // namespace quorl
