/*
 * Allocates PathRefList records with their references stored right after the header in one malloc
 * block, and grows them by doubling with realloc.
 */
#include "schedule/path_ref_list.h"

#include <cstdlib>

namespace quorl {
namespace {

PathRefList* allocate(uint32_t capacity) {
  auto* list = static_cast<PathRefList*>(std::malloc(sizeof(PathRefList) + capacity * sizeof(PathRef)));
  if (list != nullptr) list->capacity = capacity;
  return list;
}

}  // namespace

PathRefList* path_ref_list_new(PathRef first) {
  PathRefList* list = allocate(1);
  if (list == nullptr) return nullptr;
  list->count = 1;
  list->entries()[0] = first;
  return list;
}

bool path_ref_list_append(PathRefList** where, PathRef ref) {
  PathRefList* list = *where;
  if (list->count == list->capacity) {
    const uint32_t capacity = list->capacity * 2;
    // Doubling wraps to a smaller value only from 2^31 on, and then the append fails.
    if (capacity < list->capacity) return false;
    auto* grown = static_cast<PathRefList*>(
        std::realloc(list, sizeof(PathRefList) + capacity * sizeof(PathRef)));
    // A failed realloc leaves the old block intact, and *where still points to it.
    if (grown == nullptr) return false;
    grown->capacity = capacity;
    *where = list = grown;
  }
  list->entries()[list->count++] = ref;
  return true;
}

}  // namespace quorl
