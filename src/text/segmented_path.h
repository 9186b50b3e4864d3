// File paths held as lists of segments pointing into a text, with cells from a page pool.
#pragma once

#include <cstdint>

namespace quorl {

struct SegmentPage;

/// One segment cell: a link in its path's cell chain, the segment list links, and the bytes
/// of the segment inside the path's text. Its page is found from its address (segment_page_of):
/// a large build holds millions of cells.
struct PathSegment {
  PathSegment* next_cell;
  PathSegment* next;
  PathSegment* prev;
  const char* data;
  uint32_t length;  // in bytes; 2 per character in wide paths
};

constexpr uint32_t PATH_ABSOLUTE = 0x01;
constexpr uint32_t PATH_WIDE = 0x02;
constexpr uint32_t PATH_DATA_BASE = 0x10000000;

/// Supplies cells to a path. The default takes them from the process-wide pool; an owner may
/// pass its own to keep track of what its paths take.
struct SegmentAllocator {
  bool (*allocate)(void* context, PathSegment** out);
  void* context;
};

/// A path as a segment list. Zero-initialise with path_init; release with path_release.
struct SegmentedPath {
  PathSegment* cells_head;
  PathSegment* cells_tail;
  PathSegment* first;
  PathSegment* last;
  const void* text;
  uint32_t flags;
  char separator[4];
  uint32_t separator_length;
};

/// Makes `path` empty, relative, narrow, with separator "/".
void path_init(SegmentedPath* path);
/// Returns every cell of `path` to the pool and makes it empty (flags and separator stay).
void path_release(SegmentedPath* path);
/// The number of segments in the list.
uint32_t path_segment_count(const SegmentedPath* path);

/// Makes the pool empty: the static page only, no free cells. Called once at start-up.
void segment_pool_reset();
/// The pool's default allocator: a cell from the current page, or a new page. False when a
/// page cannot be mapped.
[[nodiscard]] bool segment_alloc(PathSegment** out);
/// Returns one cell to its page's free list.
void segment_free(PathSegment* cell);
/// Returns a whole cell chain (linked through next_cell) to the pool.
void segment_free_chain(PathSegment* first);
/// The number of pages the pool holds, the static one included.
uint32_t segment_pool_page_count();
/// The pool page that holds `cell`.
SegmentPage* segment_page_of(const PathSegment* cell);

/// Appends the segments of `text` (`length` bytes; 16-bit units when the path is wide) split
/// at any of `separators` (NUL-terminated; 0-terminated units in wide mode). False when a cell
/// cannot be had; the segments made so far stay.
[[nodiscard]] bool split_path(SegmentedPath* path, const void* text, uint32_t length,
                              const void* separators, const SegmentAllocator* allocator = nullptr);

/// Removes "." segments and ".." with the segment before it. False when an absolute path would
/// climb above its root (the path is then left partly normalised).
[[nodiscard]] bool normalise_path(SegmentedPath* path);

/// Links `cell` (already in the path's cell chain) at the end of the segment list.
void append_segment(SegmentedPath* path, PathSegment* cell);
/// Moves every cell and segment of `other` to the end of `path`; `other` becomes empty.
void append_path(SegmentedPath* path, SegmentedPath* other);
/// Moves every cell and segment of `other` in front of `path`, which takes `other`'s flags.
void prepend_path(SegmentedPath* path, SegmentedPath* other);

constexpr int RELATIVISE_WIDE_MISMATCH = 1;
constexpr int RELATIVISE_ABSOLUTE_MISMATCH = 2;
constexpr int RELATIVISE_NO_MEMORY = 3;

/// Makes `path` relative to `base`. False with `code` set to one of the RELATIVISE_ codes.
[[nodiscard]] bool relativise_path(SegmentedPath* path, const SegmentedPath* base, int* code,
                                   const SegmentAllocator* allocator = nullptr);

/// Takes a cell for `path` (linked into its cell chain, not into its segment list).
[[nodiscard]] bool path_take_cell(SegmentedPath* path, const SegmentAllocator* allocator,
                                  PathSegment** out);

/// ValueFormatter for a `SegmentedPath*`: the separator first when absolute, then the
/// segments joined by the separator, cut at the capacity.
uint32_t format_path(const void* value, char* dest, uint32_t capacity);

}  // namespace quorl
