/*
 * Hands out blocks from 4096-byte anonymous mappings in eight size classes, 16 to 2048 bytes, and
 * gives each larger request a mapping of its own, rounded up to whole pages. Each page has a
 * PageDescriptor kept in page-sized directories: a static first one, with further mapped ones
 * chained after it. A small-class page is carved lazily through next_unused and reused through a
 * free list kept inside freed blocks; its descriptor stays in the directory's class list while any
 * of its blocks is out. block_free needs the descriptor block_alloc returned. The first allocation
 * runs block_pool_reset.
 */
#include "runtime/block_pool.h"

#include <sys/mman.h>

#include <cstring>

namespace quorl {

constexpr size_t POOL_PAGE = 4096;
constexpr int CLASS_COUNT = 8;
constexpr size_t LARGEST_CLASS = 16u << (CLASS_COUNT - 1);

struct PoolDirectory;

struct PageDescriptor {
  char* page;  // null when its page is unmapped
  PoolDirectory* directory;
  PageDescriptor* previous;  // class list, or the directory's free-descriptor list
  PageDescriptor* next;
  void* free_head;
  char* next_unused;  // null when the page is fully carved
  size_t free_count;
  size_t block_size;  // or the length of a large mapping
};

// Four pointers, eight class heads and free_slots; with 8-byte pointers this is 104 bytes, leaving
// room for 62 descriptors of 64 bytes.
constexpr size_t DIRECTORY_HEADER = (4 + CLASS_COUNT) * sizeof(void*) + sizeof(uint64_t);
constexpr size_t DESCRIPTORS_PER_DIRECTORY = (POOL_PAGE - DIRECTORY_HEADER) / sizeof(PageDescriptor);

struct PoolDirectory {
  PoolDirectory* next;
  PoolDirectory* previous;
  PageDescriptor* free_descriptors;
  PageDescriptor* next_unused_slot;
  PageDescriptor* class_heads[CLASS_COUNT];
  PageDescriptor slots[DESCRIPTORS_PER_DIRECTORY];
  uint64_t free_slots;
};
static_assert(sizeof(PoolDirectory) <= POOL_PAGE);

namespace {

// Never unmapped: release_descriptor returns early for it.
PoolDirectory static_directory;
uint32_t mapped_pages = 0;
bool initialised = false;

void* map_pages(size_t length) {
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void directory_init(PoolDirectory* directory) {
  std::memset(directory, 0, sizeof *directory);
  directory->next_unused_slot = &directory->slots[0];
  directory->free_slots = DESCRIPTORS_PER_DIRECTORY;
}

int class_of(size_t size) {
  int c = 0;
  while ((size_t{16} << c) < size) ++c;
  return c;
}

bool take_block(PageDescriptor* d, void** address) {
  if (d->free_head != nullptr) {
    *address = d->free_head;
    // The next free block's address is read from the first bytes of the block itself.
    std::memcpy(&d->free_head, d->free_head, sizeof(void*));
  } else if (d->next_unused != nullptr) {
    *address = d->next_unused;
    d->next_unused += d->block_size;
    // Carving ends exactly at the page end because every class size divides 4096.
    if (d->next_unused == d->page + POOL_PAGE) d->next_unused = nullptr;
  } else {
    return false;
  }
  --d->free_count;
  return true;
}

// Takes a descriptor from the first directory that has one, mapping a new directory when
// none has.
PageDescriptor* take_descriptor() {
  PoolDirectory* last = nullptr;
  for (PoolDirectory* dir = &static_directory; dir != nullptr; dir = dir->next) {
    PageDescriptor* d = nullptr;
    if (dir->free_descriptors != nullptr) {
      d = dir->free_descriptors;
      dir->free_descriptors = d->next;
    } else if (dir->next_unused_slot != nullptr) {
      d = dir->next_unused_slot;
      ++dir->next_unused_slot;
      if (dir->next_unused_slot == dir->slots + DESCRIPTORS_PER_DIRECTORY) {
        dir->next_unused_slot = nullptr;
      }
      // A descriptor from the free list keeps its old page, which the caller reuses or unmaps.
      d->page = nullptr;
    }
    if (d != nullptr) {
      --dir->free_slots;
      d->directory = dir;
      d->previous = d->next = nullptr;
      return d;
    }
    last = dir;
  }
  auto* dir = static_cast<PoolDirectory*>(map_pages(POOL_PAGE));
  if (dir == nullptr) return nullptr;
  directory_init(dir);
  dir->previous = last;
  last->next = dir;
  // The new directory is now last and has free slots, so the retry finds one there.
  return take_descriptor();
}

void release_descriptor(PageDescriptor* d) {
  PoolDirectory* dir = d->directory;
  d->previous = nullptr;
  d->next = dir->free_descriptors;
  dir->free_descriptors = d;
  ++dir->free_slots;
  // free_slots counts both freed and never-taken slots, so a directory is released only once none
  // of its descriptors is in use.
  if (dir == &static_directory || dir->free_slots != DESCRIPTORS_PER_DIRECTORY) return;
  // A directory whose descriptors are all free goes back to the system with its pages.
  for (PageDescriptor* free = dir->free_descriptors; free != nullptr; free = free->next) {
    if (free->page != nullptr) {
      munmap(free->page, POOL_PAGE);
      --mapped_pages;
    }
  }
  dir->previous->next = dir->next;
  if (dir->next != nullptr) dir->next->previous = dir->previous;
  munmap(dir, POOL_PAGE);
}

void unlink_from_class(PageDescriptor* d, int c) {
  (d->previous != nullptr ? d->previous->next : d->directory->class_heads[c]) = d->next;
  if (d->next != nullptr) d->next->previous = d->previous;
}

}  // namespace

bool block_alloc(size_t size, PageDescriptor** descriptor, void** address) {
  if (!initialised) block_pool_reset();
  if (size > LARGEST_CLASS) {
    // Rounds up to whole pages, e.g. 5000 bytes to 8192.
    size_t length = (size + POOL_PAGE - 1) / POOL_PAGE * POOL_PAGE;
    PageDescriptor* d = take_descriptor();
    if (d == nullptr) return false;
    if (d->page != nullptr) {
      munmap(d->page, POOL_PAGE);
      --mapped_pages;
    }
    d->page = static_cast<char*>(map_pages(length));
    if (d->page == nullptr) {
      release_descriptor(d);
      return false;
    }
    ++mapped_pages;
    d->block_size = length;
    d->free_head = nullptr;
    d->next_unused = nullptr;
    d->free_count = 0;
    *descriptor = d;
    *address = d->page;
    return true;
  }
  int c = class_of(size);
  // Full pages stay in the lists; take_block fails on them and the search moves on.
  for (PoolDirectory* dir = &static_directory; dir != nullptr; dir = dir->next) {
    for (PageDescriptor* d = dir->class_heads[c]; d != nullptr; d = d->next) {
      if (take_block(d, address)) {
        *descriptor = d;
        return true;
      }
    }
  }
  PageDescriptor* d = take_descriptor();
  if (d == nullptr) return false;
  if (d->page == nullptr) {
    d->page = static_cast<char*>(map_pages(POOL_PAGE));
    if (d->page == nullptr) {
      release_descriptor(d);
      return false;
    }
    ++mapped_pages;
  }
  size_t s = size_t{16} << c;
  d->block_size = s;
  d->free_head = nullptr;
  // The first block is handed out now: for 128-byte blocks that leaves 31 of 32 free, with carving
  // resuming at page + 128.
  d->free_count = POOL_PAGE / s - 1;
  d->next_unused = d->page + s;
  PoolDirectory* dir = d->directory;
  d->previous = nullptr;
  d->next = dir->class_heads[c];
  if (d->next != nullptr) d->next->previous = d;
  dir->class_heads[c] = d;
  *descriptor = d;
  *address = d->page;
  return true;
}

void block_free(PageDescriptor* descriptor, void* address) {
  // A block_size above 2048 marks a large mapping, which is unmapped whole.
  if (descriptor->block_size > LARGEST_CLASS) {
    munmap(descriptor->page, descriptor->block_size);
    --mapped_pages;
    descriptor->page = nullptr;
    release_descriptor(descriptor);
    return;
  }
  std::memcpy(address, &descriptor->free_head, sizeof(void*));
  descriptor->free_head = address;
  ++descriptor->free_count;
  // The page leaves its class list but stays mapped in the descriptor for later reuse.
  if (descriptor->free_count == POOL_PAGE / descriptor->block_size) {
    unlink_from_class(descriptor, class_of(descriptor->block_size));
    release_descriptor(descriptor);
  }
}

// Unmaps every page recorded in slots taken so far and every mapped directory, then empties the
// static directory; slots from next_unused_slot on were never taken, and a null next_unused_slot
// means all were.
void block_pool_reset() {
  if (!initialised) directory_init(&static_directory);
  PoolDirectory* dir = static_directory.next;
  while (dir != nullptr) {
    PoolDirectory* next = dir->next;
    for (auto& d : dir->slots) {
      if (&d >= dir->next_unused_slot && dir->next_unused_slot != nullptr) break;
      if (d.page != nullptr) munmap(d.page, d.block_size > LARGEST_CLASS ? d.block_size : POOL_PAGE);
    }
    munmap(dir, POOL_PAGE);
    dir = next;
  }
  for (auto& d : static_directory.slots) {
    if (static_directory.next_unused_slot != nullptr && &d >= static_directory.next_unused_slot) break;
    if (d.page != nullptr) munmap(d.page, d.block_size > LARGEST_CLASS ? d.block_size : POOL_PAGE);
  }
  directory_init(&static_directory);
  mapped_pages = 0;
  initialised = true;
}

uint32_t block_pool_mapped_pages() { return mapped_pages; }

}  // namespace quorl
