#include "text/segmented_path.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/encoding.h"

namespace quorl {

constexpr size_t SEGMENT_PAGE_SIZE = 4096;
constexpr size_t SEGMENT_PAGE_HEADER = 4 * sizeof(void*);
constexpr size_t CELLS_PER_PAGE = (SEGMENT_PAGE_SIZE - SEGMENT_PAGE_HEADER) / sizeof(PathSegment);
// Pages are mapped this many at a time and handed out one by one: a large build takes tens of
// thousands of pages, and one mapping each would cost as many system calls.
constexpr size_t PAGES_PER_MAPPING = 64;
// Once the pool is this large it maps whole huge pages, aligned and marked for the kernel: a
// large build fills a hundred megabytes of cells, and faulting them in 4096 bytes at a time is
// a good part of its run time.
constexpr size_t HUGE_MAPPING = size_t{2} << 20;
constexpr size_t PAGES_PER_HUGE_MAPPING = HUGE_MAPPING / SEGMENT_PAGE_SIZE;
constexpr size_t PAGES_BEFORE_HUGE_MAPPINGS = 4 * PAGES_PER_MAPPING;

struct alignas(SEGMENT_PAGE_SIZE) SegmentPage {
  PathSegment cells[CELLS_PER_PAGE];
  PathSegment* free_head;
  PathSegment* bump;  // the next never-used cell, null when all have been handed out
  SegmentPage* next;
  size_t number;  // position in the page list, the static page being 0
};
static_assert(sizeof(SegmentPage) == SEGMENT_PAGE_SIZE);

namespace {

SegmentPage static_page;
SegmentPage* current_page = nullptr;
// Every page before this one in the list is full: a search for room starts here, so that a
// pool of many full pages does not walk all of them on each allocation after a free.
SegmentPage* search_start = nullptr;
// Mapped pages not yet linked into the pool.
SegmentPage* spare_pages = nullptr;
size_t spare_count = 0;

size_t mapped_pages = 0;

// A huge-page-aligned mapping of HUGE_MAPPING bytes, or null. The kernel is asked to back it
// with huge pages where it can; where it cannot, the mapping still serves as small pages.
void* map_huge() {
  const size_t length = 2 * HUGE_MAPPING;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t aligned = (start + HUGE_MAPPING - 1) & ~(HUGE_MAPPING - 1);
  if (aligned != start) munmap(memory, aligned - start);
  const uintptr_t end = aligned + HUGE_MAPPING;
  if (end != start + length) munmap(reinterpret_cast<void*>(end), start + length - end);
  madvise(reinterpret_cast<void*>(aligned), HUGE_MAPPING, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// A fresh page: the next spare one, or the first of a new mapping. Null when mapping fails.
SegmentPage* map_page() {
  if (spare_count == 0) {
    void* memory = mapped_pages >= PAGES_BEFORE_HUGE_MAPPINGS ? map_huge() : nullptr;
    size_t count = PAGES_PER_HUGE_MAPPING;
    if (memory == nullptr) {
      memory = mmap(nullptr, SEGMENT_PAGE_SIZE * PAGES_PER_MAPPING, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) return nullptr;
      count = PAGES_PER_MAPPING;
    }
    spare_pages = static_cast<SegmentPage*>(memory);
    spare_count = count;
    mapped_pages += count;
  }
  --spare_count;
  return spare_pages++;
}

void page_init(SegmentPage* page, size_t number) {
  page->free_head = nullptr;
  page->bump = &page->cells[0];
  page->next = nullptr;
  page->number = number;
}

bool page_take(SegmentPage* page, PathSegment** out) {
  PathSegment* cell = page->free_head;
  if (cell != nullptr) {
    page->free_head = cell->next_cell;
  } else if (page->bump != nullptr) {
    cell = page->bump;
    page->bump = cell + 1 == page->cells + CELLS_PER_PAGE ? nullptr : cell + 1;
  } else {
    return false;
  }
  std::memset(cell, 0, sizeof *cell);
  *out = cell;
  return true;
}

bool is_wide(const SegmentedPath* path) { return (path->flags & PATH_WIDE) != 0; }

bool is_dot(const PathSegment* s, bool wide) {
  return wide ? s->length == 2 && s->data[0] == '.' && s->data[1] == '\0'
              : s->length == 1 && s->data[0] == '.';
}

bool is_dot_dot(const PathSegment* s, bool wide) {
  return wide ? s->length == 4 && std::memcmp(s->data, ".\0.\0", 4) == 0
              : s->length == 2 && s->data[0] == '.' && s->data[1] == '.';
}

void unlink_segment(SegmentedPath* path, PathSegment* s) {
  (s->prev != nullptr ? s->prev->next : path->first) = s->next;
  (s->next != nullptr ? s->next->prev : path->last) = s->prev;
  s->next = s->prev = nullptr;
}

void link_front(SegmentedPath* path, PathSegment* s) {
  s->prev = nullptr;
  s->next = path->first;
  (path->first != nullptr ? path->first->prev : path->last) = s;
  path->first = s;
}

// Reads one character (a byte, or a 16-bit unit in wide mode) at byte offset `at`.
uint32_t char_at(const char* text, uint32_t at, bool wide) {
  if (!wide) return static_cast<uint8_t>(text[at]);
  return load_le16(reinterpret_cast<const uint8_t*>(text + at));
}

bool is_wide_separator(uint32_t c, const void* separators) {
  for (const uint16_t* s = static_cast<const uint16_t*>(separators); *s != 0; ++s) {
    if (*s == c) return true;
  }
  return false;
}

}  // namespace

void path_init(SegmentedPath* path) {
  std::memset(path, 0, sizeof *path);
  path->separator[0] = '/';
  path->separator_length = 1;
}

void path_release(SegmentedPath* path) {
  segment_free_chain(path->cells_head);
  path->cells_head = path->cells_tail = path->first = path->last = nullptr;
}

uint32_t path_segment_count(const SegmentedPath* path) {
  uint32_t count = 0;
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) ++count;
  return count;
}

void segment_pool_reset() {
  page_init(&static_page, 0);
  current_page = &static_page;
  search_start = &static_page;
}

bool segment_alloc(PathSegment** out) {
  if (current_page == nullptr) segment_pool_reset();
  if (page_take(current_page, out)) return true;
  SegmentPage* last = nullptr;
  for (SegmentPage* page = search_start; page != nullptr; page = page->next) {
    if (page_take(page, out)) {
      current_page = search_start = page;
      return true;
    }
    last = page;
  }
  SegmentPage* page = map_page();
  if (page == nullptr) return false;
  page_init(page, last->number + 1);
  last->next = page;
  current_page = search_start = page;
  return page_take(page, out);
}

SegmentPage* segment_page_of(const PathSegment* cell) {
  // Every page is aligned to its size, the static one as well as the mapped ones.
  return reinterpret_cast<SegmentPage*>(reinterpret_cast<uintptr_t>(cell) & ~(SEGMENT_PAGE_SIZE - 1));
}

void segment_free(PathSegment* cell) {
  SegmentPage* page = segment_page_of(cell);
  cell->next_cell = page->free_head;
  page->free_head = cell;
  current_page = page;
  if (page->number < search_start->number) search_start = page;
}

void segment_free_chain(PathSegment* first) {
  while (first != nullptr) {
    PathSegment* next = first->next_cell;
    segment_free(first);
    first = next;
  }
}

uint32_t segment_pool_page_count() {
  uint32_t count = 0;
  for (SegmentPage* page = &static_page; page != nullptr; page = page->next) ++count;
  return count;
}

bool path_take_cell(SegmentedPath* path, const SegmentAllocator* allocator, PathSegment** out) {
  bool ok = allocator != nullptr ? allocator->allocate(allocator->context, out) : segment_alloc(out);
  if (!ok) return false;
  (*out)->next_cell = nullptr;
  (path->cells_tail != nullptr ? path->cells_tail->next_cell : path->cells_head) = *out;
  path->cells_tail = *out;
  return true;
}

void append_segment(SegmentedPath* path, PathSegment* cell) {
  cell->next = nullptr;
  cell->prev = path->last;
  (path->last != nullptr ? path->last->next : path->first) = cell;
  path->last = cell;
}

namespace {

// The splitting loop, one instance per kind of text and of separator test: paths are split by
// the hundred thousand, and a test that the compiler can see through keeps the loop tight.
template <bool WIDE, typename IsSeparator>
bool split_segments(SegmentedPath* path, const char* bytes, uint32_t length,
                    IsSeparator is_separator, const SegmentAllocator* allocator) {
  constexpr uint32_t width = WIDE ? 2 : 1;
  PathSegment* current = nullptr;  // the segment being extended
  bool completed_any = false;
  uint32_t separators_in_run = 0;
  for (uint32_t at = 0; at + width <= length; at += width) {
    const uint32_t c = char_at(bytes, at, WIDE);
    if (is_separator(c)) {
      if (current != nullptr) {
        current = nullptr;
        completed_any = true;
        separators_in_run = 1;
      } else {
        if (!completed_any && separators_in_run == 0 && path->first == nullptr) {
          path->flags |= PATH_ABSOLUTE;
        }
        ++separators_in_run;
      }
      continue;
    }
    separators_in_run = 0;
    if (current == nullptr) {
      if (!path_take_cell(path, allocator, &current)) return false;
      current->data = bytes + at;
      append_segment(path, current);
    }
    current->length += width;
  }
  // A run of two or more separators at the end leaves one empty segment (a trailing separator);
  // so does "/" alone, the root.
  bool root_only = separators_in_run >= 1 && !completed_any && path->first == nullptr;
  if (separators_in_run >= 2 || root_only) {
    PathSegment* empty;
    if (!path_take_cell(path, allocator, &empty)) return false;
    empty->data = bytes + length;
    append_segment(path, empty);
  }
  return true;
}

}  // namespace

bool split_path(SegmentedPath* path, const void* text, uint32_t length, const void* separators,
                const SegmentAllocator* allocator) {
  const char* bytes = static_cast<const char*>(text);
  if (is_wide(path)) {
    return split_segments<true>(
        path, bytes, length, [separators](uint32_t c) { return is_wide_separator(c, separators); },
        allocator);
  }
  // Paths are split at "/", or at "/" and "\": up to two separators are compared directly,
  // more are looked up in a byte table.
  const char* narrow = static_cast<const char*>(separators);
  const size_t count = std::strlen(narrow);
  if (count <= 2) {
    // An unused second separator repeats the first (or is a byte no text holds before its end).
    const uint32_t first = count >= 1 ? static_cast<uint8_t>(narrow[0]) : 0x100;
    const uint32_t second = count == 2 ? static_cast<uint8_t>(narrow[1]) : first;
    return split_segments<false>(
        path, bytes, length, [first, second](uint32_t c) { return c == first || c == second; },
        allocator);
  }
  bool table[256] = {};
  for (const char* p = narrow; *p != '\0'; ++p) table[static_cast<uint8_t>(*p)] = true;
  return split_segments<false>(path, bytes, length, [&table](uint32_t c) { return table[c]; },
                               allocator);
}

bool normalise_path(SegmentedPath* path) {
  const bool wide = is_wide(path);
  PathSegment* s = path->first;
  while (s != nullptr) {
    PathSegment* next = s->next;
    if (is_dot(s, wide)) {
      unlink_segment(path, s);
    } else if (is_dot_dot(s, wide)) {
      PathSegment* before = s->prev;
      if (before != nullptr && !is_dot_dot(before, wide)) {
        unlink_segment(path, before);
        unlink_segment(path, s);
      } else if (before == nullptr && (path->flags & PATH_ABSOLUTE) != 0) {
        return false;
      }
    }
    s = next;
  }
  return true;
}

void append_path(SegmentedPath* path, SegmentedPath* other) {
  if (other->cells_head != nullptr) {
    (path->cells_tail != nullptr ? path->cells_tail->next_cell : path->cells_head) = other->cells_head;
    path->cells_tail = other->cells_tail;
  }
  if (other->first != nullptr) {
    other->first->prev = path->last;
    (path->last != nullptr ? path->last->next : path->first) = other->first;
    path->last = other->last;
  }
  other->cells_head = other->cells_tail = other->first = other->last = nullptr;
}

void prepend_path(SegmentedPath* path, SegmentedPath* other) {
  if (other->cells_head != nullptr) {
    other->cells_tail->next_cell = path->cells_head;
    if (path->cells_tail == nullptr) path->cells_tail = other->cells_tail;
    path->cells_head = other->cells_head;
  }
  if (other->first != nullptr) {
    other->last->next = path->first;
    (path->first != nullptr ? path->first->prev : path->last) = other->last;
    path->first = other->first;
  }
  path->flags = other->flags;
  other->cells_head = other->cells_tail = other->first = other->last = nullptr;
}

bool relativise_path(SegmentedPath* path, const SegmentedPath* base, int* code,
                     const SegmentAllocator* allocator) {
  if ((path->flags & PATH_WIDE) != (base->flags & PATH_WIDE)) {
    *code = RELATIVISE_WIDE_MISMATCH;
    return false;
  }
  if ((path->flags & PATH_ABSOLUTE) != (base->flags & PATH_ABSOLUTE)) {
    *code = RELATIVISE_ABSOLUTE_MISMATCH;
    return false;
  }
  const PathSegment* b = base->first;
  while (b != nullptr && path->first != nullptr && b->length == path->first->length &&
         std::memcmp(b->data, path->first->data, b->length) == 0) {
    unlink_segment(path, path->first);
    b = b->next;
  }
  static const char WIDE_DOTS[] = ".\0.\0";
  const bool wide = is_wide(path);
  for (; b != nullptr; b = b->next) {
    PathSegment* up;
    if (!path_take_cell(path, allocator, &up)) {
      *code = RELATIVISE_NO_MEMORY;
      return false;
    }
    up->data = wide ? WIDE_DOTS : "..";
    up->length = wide ? 4 : 2;
    link_front(path, up);
  }
  if (path->first == nullptr) {
    PathSegment* dot;
    if (!path_take_cell(path, allocator, &dot)) {
      *code = RELATIVISE_NO_MEMORY;
      return false;
    }
    dot->data = wide ? WIDE_DOTS : ".";
    dot->length = wide ? 2 : 1;
    append_segment(path, dot);
  }
  path->flags &= ~PATH_ABSOLUTE;
  return true;
}

uint32_t format_path(const void* value, char* dest, uint32_t capacity) {
  const SegmentedPath* path = static_cast<const SegmentedPath*>(value);
  uint32_t n = 0;
  // A piece that does not fit whole is cut at the capacity, like every other rendering, so
  // that a truncated text never holds bytes nobody wrote.
  auto put = [&](const char* data, uint32_t length) {
    if (dest != nullptr && n < capacity) {
      std::memcpy(dest + n, data, length < capacity - n ? length : capacity - n);
    }
    n += length;
  };
  if ((path->flags & PATH_ABSOLUTE) != 0) put(path->separator, path->separator_length);
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) {
    if (s != path->first) put(path->separator, path->separator_length);
    put(s->data, s->length);
  }
  return n;
}

}  // namespace quorl
