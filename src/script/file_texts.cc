#include "script/file_texts.h"

#include <cstdlib>
#include <cstring>

#include "runtime/string_map.h"

namespace quorl {
namespace {

// Texts are packed into chunks of 1 MiB; a number holds the chunk in its high bits and the
// offset of the text in its low bits. Before each text come its tag and its length (4 bytes
// each) and at most one byte that keeps the text at an even address. A text too large for a shared chunk gets a
// chunk of its own.
constexpr uint32_t OFFSET_BITS = 20;
constexpr size_t CHUNK_SIZE = size_t{1} << OFFSET_BITS;
constexpr size_t MOST_CHUNKS = size_t{1} << (32 - OFFSET_BITS);
constexpr size_t LARGEST_SHARED = CHUNK_SIZE / 16;
constexpr uint32_t LENGTH_BYTES = 4;
constexpr uint32_t TAG_BYTES = 4;
constexpr uint32_t TERMINATOR_BYTES = 2;

// A fixed table, so that another thread can read a text while this one adds a chunk.
char* chunks[MOST_CHUNKS];
size_t chunk_count = 0;
size_t filling = MOST_CHUNKS;  // the chunk that small texts go into, or MOST_CHUNKS for none
size_t filling_used = 0;

// Open addressing over text numbers with their texts' hashes, at most half full: a probe
// compares a text only when the hashes agree, and growing reads no text.
struct IndexSlot {
  FileTextId id;  // 0 for an empty slot
  uint32_t hash;
};
IndexSlot* index = nullptr;
size_t index_size = 0;
size_t kept_count = 0;

uint32_t hash_of(const char* data, uint32_t length) { return spread_hash({data, length}); }

bool same(FileTextId id, const char* data, uint32_t length) {
  return file_text_length(id) == length && std::memcmp(file_text_data(id), data, length) == 0;
}

// The index slot holding `data`, or the empty slot where it goes.
size_t slot_of(const char* data, uint32_t length, uint32_t hash) {
  const size_t mask = index_size - 1;
  size_t slot = hash & mask;
  while (index[slot].id != 0 && (index[slot].hash != hash || !same(index[slot].id, data, length))) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

bool grow_index() {
  const size_t size = index_size == 0 ? 1024 : index_size * 2;
  auto* grown = static_cast<IndexSlot*>(std::calloc(size, sizeof(IndexSlot)));
  if (grown == nullptr) return false;
  const size_t mask = size - 1;
  for (size_t i = 0; i < index_size; ++i) {
    if (index[i].id == 0) continue;
    size_t slot = index[i].hash & mask;
    while (grown[slot].id != 0) slot = (slot + 1) & mask;
    grown[slot] = index[i];
  }
  std::free(index);
  index = grown;
  index_size = size;
  return true;
}

// Room for a text of `length` bytes with its header and terminator; sets `*id`. Null when
// memory is short or every chunk number is taken.
char* text_room(uint32_t length, FileTextId* id) {
  // The tag, the length, and room to reach an even address.
  const size_t header = TAG_BYTES + LENGTH_BYTES + 1;
  const size_t needed = header + length + TERMINATOR_BYTES;
  size_t chunk = filling;
  size_t at = filling_used;
  if (needed > LARGEST_SHARED || chunk == MOST_CHUNKS || CHUNK_SIZE - at < needed) {
    if (chunk_count == MOST_CHUNKS) return nullptr;
    const size_t size = needed > LARGEST_SHARED ? needed : CHUNK_SIZE;
    // A large text's offset is small whatever its length: it starts its chunk.
    auto* memory = static_cast<char*>(std::malloc(size));
    if (memory == nullptr) return nullptr;
    chunk = chunk_count++;
    chunks[chunk] = memory;
    at = 0;
    if (needed <= LARGEST_SHARED) filling = chunk;
  }
  size_t offset = at + TAG_BYTES + LENGTH_BYTES;
  if (offset % 2 != 0) ++offset;
  char* text = chunks[chunk] + offset;
  std::memset(text - LENGTH_BYTES - TAG_BYTES, 0, TAG_BYTES);
  std::memcpy(text - LENGTH_BYTES, &length, LENGTH_BYTES);
  std::memset(text + length, 0, TERMINATOR_BYTES);
  if (chunk == filling) filling_used = offset + length + TERMINATOR_BYTES;
  *id = static_cast<FileTextId>(chunk << OFFSET_BITS | offset);
  return text;
}

}  // namespace

FileTextId file_text_keep(const char* data, uint32_t length) {
  if ((kept_count + 1) * 2 > index_size && !grow_index()) return 0;
  const uint32_t hash = hash_of(data, length);
  const size_t slot = slot_of(data, length, hash);
  if (index[slot].id != 0) return index[slot].id;
  FileTextId id = 0;
  char* text = text_room(length, &id);
  if (text == nullptr) return 0;
  std::memcpy(text, data, length);
  index[slot] = {id, hash};
  ++kept_count;
  return id;
}

FileTextId file_text_find(const char* data, uint32_t length) {
  if (index_size == 0) return 0;
  return index[slot_of(data, length, hash_of(data, length))].id;
}

const char* file_text_data(FileTextId id) {
  return chunks[id >> OFFSET_BITS] + (id & (CHUNK_SIZE - 1));
}

uint32_t file_text_length(FileTextId id) {
  uint32_t length;
  std::memcpy(&length, file_text_data(id) - LENGTH_BYTES, LENGTH_BYTES);
  return length;
}

uint32_t file_text_tag(FileTextId id) {
  uint32_t tag;
  std::memcpy(&tag, file_text_data(id) - LENGTH_BYTES - TAG_BYTES, TAG_BYTES);
  return tag;
}

void file_text_set_tag(FileTextId id, uint32_t tag) {
  char* text = chunks[id >> OFFSET_BITS] + (id & (CHUNK_SIZE - 1));
  std::memcpy(text - LENGTH_BYTES - TAG_BYTES, &tag, TAG_BYTES);
}

}  // namespace quorl
