/*
 * Builds, grows, copies and frees the two kinds of data member, both allocated with calloc and
 * told apart by the kind word at their start. Values live in one packed buffer of NUL-terminated
 * texts closed by an empty text, which value_member_next walks. Paths live in an array of
 * SegmentedPath, each owning a freshly rendered text. data_member_merge is the single copying
 * routine: copy_data_member merges into a new empty member, and data_map_insert hands a member to
 * a StringMap together with destroy_data_member_entry.
 */
#include "script/data_member.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

// Grows to at least double the capacity, computed in 64 bits so that doubling cannot wrap. For
// example, capacity 16 and need 20 give 32; capacity 0 and need 5 give 5. realloc of the initial
// null buffer behaves as malloc.
bool grow_values(ValueMember* member, uint32_t needed) {
  if (needed <= member->capacity) return true;
  const uint64_t capacity = std::max<uint64_t>(uint64_t{member->capacity} * 2, needed);
  if (capacity > UINT32_MAX) return false;
  char* grown = static_cast<char*>(std::realloc(member->values, capacity));
  if (grown == nullptr) return false;
  member->values = grown;
  member->capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Room for `wanted` paths; a full array doubles, so that a member holding one path (most of
// them) holds room for one.
bool grow_paths(PathMember* member, uint32_t wanted) {
  if (wanted <= member->capacity) return true;
  // Appending paths one by one gives capacities 0, 1, 2, 4. A merge asking for more than double
  // gets exactly what it asks for.
  const uint32_t capacity = std::max(wanted, member->capacity * 2);
  auto* grown = static_cast<SegmentedPath*>(
      std::realloc(static_cast<void*>(member->paths), capacity * sizeof(SegmentedPath)));
  if (grown == nullptr) return false;
  member->paths = grown;
  member->capacity = capacity;
  return true;
}

}  // namespace

const char* value_member_next(const ValueMember* member, const char* previous) {
  // A member never given a value has null `values` and yields nothing. Otherwise the next text
  // starts one byte past the previous text's NUL, and the closing empty text ends the walk.
  const char* next = previous == nullptr ? member->values : previous + std::strlen(previous) + 1;
  return next != nullptr && *next != '\0' ? next : nullptr;
}

void destroy_data_member(DataMember* member) {
  if (member == nullptr) return;
  if (member->kind == MEMBER_VALUE) {
    std::free(reinterpret_cast<ValueMember*>(member)->values);
  } else {
    auto* paths = reinterpret_cast<PathMember*>(member);
    // Each path owns its text, so the text is freed after the cells are released.
    for (uint32_t i = 0; i < paths->count; ++i) {
      path_release(&paths->paths[i]);
      std::free(const_cast<void*>(paths->paths[i].text));
    }
    std::free(static_cast<void*>(paths->paths));
  }
  std::free(member);
}

void destroy_data_member_entry(StringMapSlot* slot) {
  std::free(const_cast<char*>(slot->key));
  destroy_data_member(static_cast<DataMember*>(slot->value));
}

ValueMember* new_value_member() {
  // The value area comes with the first value, sized to it: a build holds many members of one
  // short value each, and members without any.
  auto* member = static_cast<ValueMember*>(std::calloc(1, sizeof(ValueMember)));
  // calloc leaves `values` null and `used` and `capacity` 0, which value_member_append reads as
  // holding only the closing empty text.
  if (member != nullptr) member->member.kind = MEMBER_VALUE;
  return member;
}

PathMember* new_path_member() {
  auto* member = static_cast<PathMember*>(std::calloc(1, sizeof(PathMember)));
  if (member != nullptr) member->member.kind = MEMBER_PATH;
  return member;
}

bool value_member_append(ValueMember* member, const char* value, uint32_t length) {
  // The new value takes the place of the closing empty text, which moves behind it. A member
  // without an area counts as holding that empty text alone.
  const uint32_t used = member->values != nullptr ? member->used : 1;
  // Appending "gcc" to a new member gives used 1, needed 5 and "gcc\0\0". Appending "-O2" next
  // writes over the closing NUL at offset 4 and leaves used at 9.
  const uint64_t needed = uint64_t{used} + length + 1;
  if (needed > UINT32_MAX || !grow_values(member, static_cast<uint32_t>(needed))) return false;
  char* at = member->values + used - 1;
  std::memcpy(at, value, length);
  at[length] = '\0';
  at[length + 1] = '\0';
  member->used = static_cast<uint32_t>(needed);
  return true;
}

bool path_member_append(PathMember* member, const SegmentedPath* path) {
  if (!grow_paths(member, member->count + 1)) return false;
  // A first call without a buffer measures the rendered length; the second fills a buffer one byte
  // larger, with room for the NUL.
  const uint32_t length = format_path(path, nullptr, 0);
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text == nullptr) return false;
  format_path(path, text, length);
  text[length] = '\0';
  SegmentedPath* copy = &member->paths[member->count];
  path_init(copy);
  copy->text = text;
  // The copy is split again at "/" so that its cells point into its own text. On failure the slot
  // stays unused because count is not increased.
  if (!split_path(copy, text, length, "/")) {
    path_release(copy);
    std::free(text);
    return false;
  }
  ++member->count;
  return true;
}

bool data_member_merge(DataMember* to, const DataMember* from) {
  if (from->kind == MEMBER_VALUE) {
    auto* target = reinterpret_cast<ValueMember*>(to);
    const auto* source = reinterpret_cast<const ValueMember*>(from);
    if (target->values == nullptr && source->values != nullptr) {
      // Into an empty member: one copy of the whole area, of exactly its size.
      target->values = static_cast<char*>(std::malloc(source->used));
      if (target->values == nullptr) return false;
      std::memcpy(target->values, source->values, source->used);
      target->used = target->capacity = source->used;
      return true;
    }
    // Otherwise the values are appended one by one after the target's own; a source without values
    // adds nothing.
    for (const char* v = value_member_next(source, nullptr); v != nullptr;
         v = value_member_next(source, v)) {
      if (!value_member_append(target, v, static_cast<uint32_t>(std::strlen(v)))) return false;
    }
    return true;
  }
  auto* target = reinterpret_cast<PathMember*>(to);
  const auto* source = reinterpret_cast<const PathMember*>(from);
  // The combined count is capped so that its byte size fits in 32 bits. The array is grown once to
  // the total, so the appends below do not reallocate for each path.
  if (uint64_t{target->count} + source->count > UINT32_MAX / sizeof(SegmentedPath)) return false;
  if (!grow_paths(target, target->count + source->count)) return false;
  for (uint32_t i = 0; i < source->count; ++i) {
    // If an append fails part-way, the paths appended so far stay in the target.
    if (!path_member_append(target, &source->paths[i])) return false;
  }
  return true;
}

DataMember* copy_data_member(const DataMember* member) {
  DataMember* copy = member->kind == MEMBER_VALUE
                         ? reinterpret_cast<DataMember*>(new_value_member())
                         : reinterpret_cast<DataMember*>(new_path_member());
  // Merging into a fresh empty member is the copy itself; for values it takes the single
  // whole-area copy.
  if (copy != nullptr && !data_member_merge(copy, member)) {
    destroy_data_member(copy);
    return nullptr;
  }
  return copy;
}

bool data_map_insert(StringMap* map, const char* name, uint32_t length, DataMember* member) {
  char* key = static_cast<char*>(std::malloc(length + 1));
  if (key != nullptr) {
    std::memcpy(key, name, length);
    key[length] = '\0';
    // On success the map owns both the key copy and the member.
    if (string_map_insert(map, key, member, destroy_data_member_entry)) return true;
  }
  // Ownership of the member passes even on failure: it is destroyed here, so callers must not use
  // it after a false return.
  std::free(key);
  destroy_data_member(member);
  return false;
}

}  // namespace quorl
