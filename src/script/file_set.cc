#include "script/file_set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/bulk_memory.h"
#include "script/block_frame.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for file list";
// Most sets hold one to a few files and a build holds a hundred thousand sets: room grows
// from one entry.
constexpr uint32_t INITIAL_ENTRIES = 1;

FileSetContext* context_of(Tokenizer* t) {
  return static_cast<FileSetContext*>(tokenizer_context(t));
}

// The texts of file entries read from a script are packed into shared blocks: a build reads
// hundreds of thousands of them, and one heap allocation each costs more time and memory than
// the text itself. A block counts its live texts and goes when the last one is released and it
// is no longer the one being filled.
constexpr uint32_t PACKED_TEXT = 0x20000000;  // in the path's flags: its text is in a block
constexpr size_t PACK_BLOCK_SIZE = 64 * 1024;

struct PackBlock {
  size_t live;  // texts handed out and not yet released
  size_t used;  // bytes from the block's start, header included
};

PackBlock* filling_block = nullptr;
BulkSlots pack_blocks{PACK_BLOCK_SIZE};

PackBlock* block_of(const void* text) {
  return reinterpret_cast<PackBlock*>(reinterpret_cast<uintptr_t>(text) & ~(PACK_BLOCK_SIZE - 1));
}

// Room for `size` bytes in the block being filled, or null (too large, or memory is short).
char* pack_text(size_t size) {
  if (size > PACK_BLOCK_SIZE / 8) return nullptr;
  if (filling_block == nullptr || PACK_BLOCK_SIZE - filling_block->used < size) {
    void* memory = bulk_slot_take(&pack_blocks);
    if (memory == nullptr) return nullptr;
    if (filling_block != nullptr && filling_block->live == 0) bulk_slot_give(&pack_blocks, filling_block);
    filling_block = static_cast<PackBlock*>(memory);
    *filling_block = {0, sizeof(PackBlock)};
  }
  char* text = reinterpret_cast<char*>(filling_block) + filling_block->used;
  filling_block->used += size;
  ++filling_block->live;
  return text;
}

void release_packed_text(const void* text) {
  PackBlock* block = block_of(text);
  if (--block->live == 0 && block != filling_block) bulk_slot_give(&pack_blocks, block);
}

// Frees the texts and cells of one path whose text it owns.
void release_owned_path(SegmentedPath* path) {
  path_release(path);
  if ((path->flags & PACKED_TEXT) != 0) {
    if (path->text != nullptr) release_packed_text(path->text);
    path->flags &= ~PACKED_TEXT;
  } else {
    std::free(const_cast<void*>(path->text));
  }
  path->text = nullptr;
}

// A set that outgrows one entry usually holds a few: it goes to four at once, then doubles.
constexpr uint32_t SECOND_ENTRIES = 4;

// Entry arrays of up to this many entries come from bulk slots, one class per capacity (1, 4,
// 8, ... entries); larger ones from the heap.
constexpr uint32_t LARGEST_SLOT_ENTRIES = 64;
constexpr size_t ENTRY_SLOT_CLASSES = 6;

size_t entry_slot_size(uint32_t capacity) {
  return (capacity * sizeof(SegmentedPath) + 15) / 16 * 16;
}

BulkSlots entry_slots[ENTRY_SLOT_CLASSES] = {
    {entry_slot_size(1)},  {entry_slot_size(4)},  {entry_slot_size(8)},
    {entry_slot_size(16)}, {entry_slot_size(32)}, {entry_slot_size(64)}};

// The slot class of an entry array of `capacity` entries (1, 4, 8, ... 64).
BulkSlots* entry_class(uint32_t capacity) {
  size_t index = 0;
  for (uint32_t c = 4; c <= capacity; c *= 2) ++index;
  return &entry_slots[index];
}

void release_entries(FileList* set) {
  if (set->entries == nullptr) return;
  if (set->capacity <= LARGEST_SLOT_ENTRIES) {
    bulk_slot_give(entry_class(set->capacity), set->entries);
  } else {
    std::free(static_cast<void*>(set->entries));
  }
}

bool grow_entries(FileList* set) {
  const uint32_t capacity = set->capacity == 0                  ? INITIAL_ENTRIES
                            : set->capacity < SECOND_ENTRIES ? SECOND_ENTRIES
                                                             : set->capacity * 2;
  if (capacity < set->capacity) return false;
  if (set->capacity > LARGEST_SLOT_ENTRIES) {
    auto* grown = static_cast<SegmentedPath*>(
        std::realloc(static_cast<void*>(set->entries), capacity * sizeof(SegmentedPath)));
    if (grown == nullptr) return false;
    set->entries = grown;
    set->capacity = capacity;
    return true;
  }
  auto* grown = static_cast<SegmentedPath*>(
      capacity <= LARGEST_SLOT_ENTRIES ? bulk_slot_take(entry_class(capacity))
                                       : std::malloc(capacity * sizeof(SegmentedPath)));
  if (grown == nullptr) return false;
  if (set->count != 0) std::memcpy(static_cast<void*>(grown), set->entries, set->count * sizeof(SegmentedPath));
  release_entries(set);
  set->entries = grown;
  set->capacity = capacity;
  return true;
}

// A file entry: the script's directory, "/" and the line as written.
bool entry_line(Tokenizer* t) {
  FileSetContext* context = context_of(t);
  const CountedText line = line_from(t, 0);
  if (line.data[0] == '/' || line.data[0] == '\\') {
    return error_text_set(&context->file, "Files in a file list cannot have absolute paths");
  }
  return file_list_append_relative(context->target, t, line) ||
         error_text_set(&context->file, NO_MEMORY);
}

bool is_entry_separator(char c) { return c == '/' || c == '\\'; }

// Finds the segments of the script's directory text once: every file entry of a script starts
// with them, and splitting them again for each of a hundred thousand entries is most of the
// work of reading the entries.
bool find_directory_cuts(Tokenizer* t, CountedText directory) {
  uint32_t count = 0;
  for (uint32_t at = 0; at < directory.length; ++at) {
    if (!is_entry_separator(directory.data[at]) &&
        (at == 0 || is_entry_separator(directory.data[at - 1]))) {
      ++count;
    }
  }
  auto* cuts = static_cast<uint32_t*>(std::malloc((count != 0 ? count : 1) * 2 * sizeof(uint32_t)));
  if (cuts == nullptr) return false;
  uint32_t n = 0;
  for (uint32_t at = 0; at < directory.length;) {
    if (is_entry_separator(directory.data[at])) {
      ++at;
      continue;
    }
    const uint32_t start = at;
    while (at < directory.length && !is_entry_separator(directory.data[at])) ++at;
    cuts[2 * n] = start;
    cuts[2 * n + 1] = at - start;
    ++n;
  }
  std::free(t->directory_cuts);
  t->directory_cuts = cuts;
  t->directory_cut_count = count;
  t->directory_cuts_known = true;
  return true;
}

// A file list named on an include line: its entries are copied as they are now.
bool include_line(Tokenizer* t) {
  FileSetContext* context = context_of(t);
  char* name = t->line + t->keyword_position;
  t->line[t->line_length] = '\0';
  BlockRecord* record = find_named_block(t->script, name);
  if (record == nullptr) {
    return error_text_format(&context->include, NO_MEMORY, "Unknown file list {0}",
                              {text_arg(name)});
  }
  if (record->kind != BLOCK_FILE_LIST) {
    return error_text_format(&context->include, NO_MEMORY, "{0} not a file list",
                              {text_arg(name)});
  }
  const auto* list = reinterpret_cast<const FileList*>(record);
  if (list == context->target) {
    return error_text_set(&context->include, "File list cannot include itself");
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    const SegmentedPath* entry = &list->entries[i];
    const uint32_t length = format_path(entry, nullptr, 0);
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return error_text_set(&context->include, NO_MEMORY);
    format_path(entry, text, length);
    const bool ok = file_list_append(context->target, text, length, "/");
    std::free(text);
    if (!ok) return error_text_set(&context->include, NO_MEMORY);
  }
  return true;
}

const char* file_error_text(const void* context) {
  return static_cast<const FileSetContext*>(context)->file.text;
}

const char* include_error_text(const void* context) {
  return static_cast<const FileSetContext*>(context)->include.text;
}

const BlockDescriptor FILE_ENTRIES_BLOCK = {nullptr, entry_line, nullptr, nullptr,
                                            file_error_text};
const BlockDescriptor FILE_LIST_INCLUDE_BLOCK = {nullptr, include_line, nullptr, nullptr,
                                                 include_error_text};

}  // namespace

void file_list_init(FileList* set) {
  std::memset(static_cast<void*>(set), 0, sizeof *set);
  set->record.kind = BLOCK_FILE_LIST;
}

void file_list_release(FileList* set) {
  for (uint32_t i = 0; i < set->count; ++i) release_owned_path(&set->entries[i]);
  release_entries(set);
  std::free(static_cast<void*>(set->sorted));
  set->entries = nullptr;
  set->sorted = set->sorted_end = nullptr;
  set->capacity = set->count = 0;
}

bool file_list_append(FileList* set, const char* text, uint32_t length, const char* separators) {
  if (set->count == set->capacity && !grow_entries(set)) return false;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  SegmentedPath* entry = &set->entries[set->count];
  path_init(entry);
  entry->text = copy;
  if (!split_path(entry, copy, length, separators)) {
    release_owned_path(entry);
    return false;
  }
  ++set->count;
  return true;
}

namespace {

// split_script_relative with the text in a packed block when `packed` (the path then carries
// PACKED_TEXT), else on the heap.
bool split_relative(Tokenizer* t, CountedText relative, SegmentedPath* path, bool packed) {
  const CountedText directory = script_directory_text(t);
  if (!t->directory_cuts_known && !find_directory_cuts(t, directory)) return false;
  const uint32_t length = directory.length + 1 + relative.length;
  char* text = packed ? pack_text(length + 1) : nullptr;
  if (text != nullptr) {
    path->flags |= PACKED_TEXT;
  } else {
    text = static_cast<char*>(std::malloc(length + 1));
  }
  if (text == nullptr) return false;
  std::memcpy(text, directory.data, directory.length);
  text[directory.length] = '/';
  std::memcpy(text + directory.length + 1, relative.data, relative.length);
  text[length] = '\0';
  path->text = text;
  // The directory text is empty or starts with "/": the whole text is absolute.
  path->flags |= PATH_ABSOLUTE;
  for (uint32_t i = 0; i < t->directory_cut_count; ++i) {
    PathSegment* cell;
    if (!path_take_cell(path, nullptr, &cell)) return false;
    cell->data = text + t->directory_cuts[2 * i];
    cell->length = t->directory_cuts[2 * i + 1];
    append_segment(path, cell);
  }
  return split_path(path, text + directory.length + 1, relative.length, "/\\");
}

}  // namespace

bool split_script_relative(Tokenizer* t, CountedText relative, SegmentedPath* path) {
  return split_relative(t, relative, path, false);
}

bool file_list_append_relative(FileList* set, Tokenizer* tokenizer, CountedText line) {
  if (set->count == set->capacity && !grow_entries(set)) return false;
  SegmentedPath* entry = &set->entries[set->count];
  path_init(entry);
  if (!split_relative(tokenizer, line, entry, true)) {
    release_owned_path(entry);
    return false;
  }
  ++set->count;
  return true;
}

void file_list_context_release(FileSetContext* context) {
  error_text_clear(&context->file);
  error_text_clear(&context->include);
}

bool open_file_entries(Tokenizer* tokenizer, FileSetContext* context) {
  return open_block(tokenizer, context, &FILE_ENTRIES_BLOCK);
}

bool open_file_list_include(Tokenizer* tokenizer, FileSetContext* context) {
  return open_block(tokenizer, context, &FILE_LIST_INCLUDE_BLOCK);
}

CountedText script_directory_text(const Tokenizer* tokenizer) {
  // The path text is absolute and normalised: its directory is everything before the last "/".
  const char* path = tokenizer->path_text;
  if (path == nullptr) return {"", 0};
  const char* slash = std::strrchr(path, '/');
  return {path, slash != nullptr ? static_cast<uint32_t>(slash - path) : 0};
}

}  // namespace quorl
