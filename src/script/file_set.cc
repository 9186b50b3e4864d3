#include "script/file_set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "runtime/bulk_memory.h"
#include "script/block_frame.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for file list";

FileSetContext* context_of(Tokenizer* t) {
  return static_cast<FileSetContext*>(tokenizer_context(t));
}

// The directories that entries follow, each kept once: a script's entries all start with its
// directory, which would otherwise be most of each entry's text. Kept until the process ends
// (scripts' records are released at exit only), reachable from here.
struct Directory {
  char* text;  // NUL-terminated; empty for the root directory
  uint32_t length;
  SegmentedPath* path;  // split, made with the first job of its scripts; or null
  bool has_backslash;   // its text split at "\\" too has other segments than `path`
};
Directory* directories = nullptr;
uint32_t directory_count = 0;
uint32_t directory_capacity = 0;
uint32_t last_directory = 0;  // the number plus one of the directory used last, or 0

constexpr uint32_t MOST_DIRECTORIES = FILE_DIRECTORY_MASK >> FILE_DIRECTORY_SHIFT;

// The number plus one of `directory`, added when new; 0 when memory is short or the table full.
uint32_t directory_number(CountedText directory) {
  auto same = [&directory](uint32_t number) {
    const Directory& known = directories[number - 1];
    return known.length == directory.length && std::memcmp(known.text, directory.data, directory.length) == 0;
  };
  if (last_directory != 0 && same(last_directory)) return last_directory;
  for (uint32_t number = 1; number <= directory_count; ++number) {
    if (same(number)) return last_directory = number;
  }
  if (directory_count == MOST_DIRECTORIES) return 0;
  if (directory_count == directory_capacity) {
    const uint32_t capacity = directory_capacity == 0 ? 16 : directory_capacity * 2;
    auto* grown = static_cast<Directory*>(std::realloc(directories, capacity * sizeof(Directory)));
    if (grown == nullptr) return 0;
    directories = grown;
    directory_capacity = capacity;
  }
  char* text = static_cast<char*>(std::malloc(directory.length + 1));
  if (text == nullptr) return 0;
  std::memcpy(text, directory.data, directory.length);
  text[directory.length] = '\0';
  const bool has_backslash = std::memchr(text, '\\', directory.length) != nullptr;
  directories[directory_count++] = {text, directory.length, nullptr, has_backslash};
  return last_directory = directory_count;
}

// A path that is never released: its cells come from the pool and point into kept texts.
SegmentedPath* new_kept_path(const SegmentedPath* like) {
  auto* path = new (std::nothrow) SegmentedPath;
  if (path == nullptr) return nullptr;
  path_init(path);
  path->flags = like->flags;
  return path;
}

// Appends a cell for `length` bytes at `data`; false when memory is short.
bool append_kept_segment(SegmentedPath* path, const char* data, uint32_t length) {
  PathSegment* cell;
  if (!path_take_cell(path, nullptr, &cell)) return false;
  cell->data = data;
  cell->length = length;
  append_segment(path, cell);
  return true;
}

}  // namespace

// The directory's segments point into its kept text; the text is the script's path up to its
// last "/", so a segment's offset in the path is its offset in the text.
const SegmentedPath* kept_script_directory(Tokenizer* t) {
  const uint32_t number = directory_number(script_directory_text(t));
  if (number == 0) return nullptr;
  Directory& directory = directories[number - 1];
  if (directory.path != nullptr) return directory.path;
  SegmentedPath like;
  path_init(&like);
  like.flags |= PATH_ABSOLUTE;
  SegmentedPath* path = new_kept_path(&like);
  if (path == nullptr) return nullptr;
  for (const PathSegment* s = t->script_directory.first; s != nullptr; s = s->next) {
    if (!append_kept_segment(path, directory.text + (s->data - t->path_text), s->length)) {
      path_release(path);
      delete path;
      return nullptr;
    }
  }
  return directory.path = path;
}

const SegmentedPath* kept_directory_prefix(const SegmentedPath* path, uint32_t depth) {
  if (depth >= path_segment_count(path)) return path;
  // Roots are few (a script directory and its ancestors), so a job's root costs a pointer.
  static auto* prefixes = new std::map<std::pair<const SegmentedPath*, uint32_t>, SegmentedPath*>;
  auto found = prefixes->find({path, depth});
  if (found != prefixes->end()) return found->second;
  SegmentedPath* prefix = new_kept_path(path);
  if (prefix == nullptr) return nullptr;
  const PathSegment* s = path->first;
  for (uint32_t i = 0; i < depth; ++i, s = s->next) {
    if (!append_kept_segment(prefix, s->data, s->length)) {
      path_release(prefix);
      delete prefix;
      return nullptr;
    }
  }
  try {
    prefixes->emplace(std::make_pair(path, depth), prefix);
  } catch (const std::bad_alloc&) {
    path_release(prefix);
    delete prefix;
    return nullptr;
  }
  return prefix;
}

namespace {

const Directory* directory_of(const FileEntry& entry) {
  const uint32_t number = (entry.flags & FILE_DIRECTORY_MASK) >> FILE_DIRECTORY_SHIFT;
  return number != 0 ? &directories[number - 1] : nullptr;
}

// Entry arrays of up to this many entries come from bulk slots, one class per capacity; larger
// ones from the heap. A set grows through the classes one by one: most sets hold a few files,
// and each is read to its end before the next, so only the last class a set reaches keeps its
// slot, and the capacity stays within half of the count.
constexpr uint32_t ENTRY_CAPACITIES[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64};
constexpr size_t ENTRY_SLOT_CLASSES = std::size(ENTRY_CAPACITIES);
constexpr uint32_t LARGEST_SLOT_ENTRIES = ENTRY_CAPACITIES[ENTRY_SLOT_CLASSES - 1];

constexpr size_t entry_slot_size(uint32_t capacity) {
  return (capacity * sizeof(FileEntry) + 7) / 8 * 8;
}

BulkSlots entry_slots[ENTRY_SLOT_CLASSES] = {
    {entry_slot_size(1)},  {entry_slot_size(2)},  {entry_slot_size(3)},  {entry_slot_size(4)},
    {entry_slot_size(6)},  {entry_slot_size(8)},  {entry_slot_size(12)}, {entry_slot_size(16)},
    {entry_slot_size(24)}, {entry_slot_size(32)}, {entry_slot_size(48)}, {entry_slot_size(64)}};

// The index in ENTRY_CAPACITIES of `capacity`, or of the first class above it.
size_t entry_class_index(uint32_t capacity) {
  size_t index = 0;
  while (index + 1 < ENTRY_SLOT_CLASSES && ENTRY_CAPACITIES[index] < capacity) ++index;
  return index;
}

// The slot class of an entry array of `capacity` entries (one of ENTRY_CAPACITIES).
BulkSlots* entry_class(uint32_t capacity) { return &entry_slots[entry_class_index(capacity)]; }

void release_entries(FileList* set) {
  if (set->entries == nullptr) return;
  if (set->capacity <= LARGEST_SLOT_ENTRIES) {
    bulk_slot_give(entry_class(set->capacity), set->entries);
  } else {
    std::free(static_cast<void*>(set->entries));
  }
}

bool grow_entries(FileList* set) {
  const uint32_t capacity = set->capacity == 0 ? ENTRY_CAPACITIES[0]
                            : set->capacity < LARGEST_SLOT_ENTRIES
                                ? ENTRY_CAPACITIES[entry_class_index(set->capacity) + 1]
                                : set->capacity * 2;
  if (capacity < set->capacity) return false;
  if (set->capacity > LARGEST_SLOT_ENTRIES) {
    auto* grown = static_cast<FileEntry*>(
        std::realloc(static_cast<void*>(set->entries), capacity * sizeof(FileEntry)));
    if (grown == nullptr) return false;
    set->entries = grown;
    set->capacity = capacity;
    return true;
  }
  auto* grown = static_cast<FileEntry*>(
      capacity <= LARGEST_SLOT_ENTRIES ? bulk_slot_take(entry_class(capacity))
                                       : std::malloc(capacity * sizeof(FileEntry)));
  if (grown == nullptr) return false;
  if (set->count != 0) std::memcpy(static_cast<void*>(grown), set->entries, set->count * sizeof(FileEntry));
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
    const FileEntry& entry = list->entries[i];
    // The text is kept once; the copy shares it.
    FileList* target = context->target;
    if (target->count == target->capacity && !grow_entries(target)) {
      return error_text_set(&context->include, NO_MEMORY);
    }
    target->entries[target->count++] = {
        entry.text_id, entry.flags & (FILE_BACKSLASH_SEPARATES | FILE_DIRECTORY_MASK)};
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

// The separators to split an entry's text at, as wide as its characters: "/", and "\\" as well
// where `backslash` is set.
const void* separators_of(uint32_t flags, bool backslash) {
  if ((flags & PATH_WIDE) != 0) {
    return backslash ? static_cast<const void*>(u"/\\") : static_cast<const void*>(u"/");
  }
  return backslash ? "/\\" : "/";
}

}  // namespace

void file_list_init(FileList* set) {
  std::memset(static_cast<void*>(set), 0, sizeof *set);
  set->record.kind = BLOCK_FILE_LIST;
}

void file_list_release(FileList* set) {
  file_list_release_paths(set);
  release_entries(set);
  set->entries = nullptr;
  set->capacity = set->count = 0;
}

void file_list_release_paths(FileList* set) {
  if (set->paths != nullptr) {
    for (uint32_t i = 0; i < set->count; ++i) path_release(&set->paths[i]);
  }
  std::free(static_cast<void*>(set->paths));
  set->paths = nullptr;
  set->sorted_count = 0;
}

bool file_list_split(FileList* set, bool prepared) {
  file_list_release_paths(set);
  if (set->count == 0) return true;
  static_assert(alignof(SegmentedPath) >= alignof(SegmentedPath*));
  set->paths = static_cast<SegmentedPath*>(
      std::calloc(set->count, sizeof(SegmentedPath) + sizeof(SegmentedPath*)));
  if (set->paths == nullptr) return false;
  for (uint32_t i = 0; i < set->count; ++i) path_init(&set->paths[i]);
  for (uint32_t i = 0; i < set->count; ++i) {
    const FileEntry& entry = set->entries[i];
    SegmentedPath* path = &set->paths[i];
    const char* text = entry.text();
    const uint32_t length = entry.length();
    path->text = text;
    if (prepared) {
      // Joined by "/" alone, and the flags as they were stored: an empty segment can only be
      // the last, so its flag restores it.
      path->flags = entry.flags & (PATH_ABSOLUTE | PATH_WIDE);
      if (!split_path(path, text, length, separators_of(entry.flags, false))) {
        return false;
      }
      if ((entry.flags & FILE_EMPTY_LAST) != 0) {
        PathSegment* empty;
        if (!path_take_cell(path, nullptr, &empty)) return false;
        empty->data = text + length;
        empty->length = 0;
        append_segment(path, empty);
      }
    } else if (!file_entry_split(entry, path)) {
      return false;
    }
    set->sorted()[i] = path;
  }
  set->sorted_count = set->count;
  return true;
}

bool file_entry_split(const FileEntry& entry, SegmentedPath* path) {
  path->text = entry.text();
  path->flags = entry.flags & PATH_WIDE;
  const void* separators =
      separators_of(entry.flags, (entry.flags & FILE_BACKSLASH_SEPARATES) != 0);
  if (const Directory* directory = directory_of(entry)) {
    // The directory is empty or starts with "/", so the whole path is absolute; split apart,
    // the two give the segments of the whole text.
    path->flags |= PATH_ABSOLUTE;
    if (!split_path(path, directory->text, directory->length, separators)) return false;
  }
  return split_path(path, entry.text(), entry.length(), separators);
}

bool file_entry_plain_below(const FileEntry& entry, const SegmentedPath* directory) {
  const Directory* own = directory_of(entry);
  // The kept directory is split at "/" alone, the entry at "\\" as well.
  if (own == nullptr || own->path != directory || own->has_backslash || (entry.flags & PATH_WIDE) != 0) {
    return false;
  }
  const char* text = entry.text();
  const uint32_t length = entry.length();
  uint32_t start = 0;  // of the segment being read
  for (uint32_t at = 0; at <= length; ++at) {
    const char c = at < length ? text[at] : '/';
    if (c == '\\') return false;
    if (c != '/') continue;
    const uint32_t size = at - start;
    if (size == 0 || (text[start] == '.' && (size == 1 || (size == 2 && text[start + 1] == '.')))) {
      return false;
    }
    start = at + 1;
  }
  return true;
}

std::string file_entry_text(const FileEntry& entry) {
  std::string text;
  if (const Directory* directory = directory_of(entry)) {
    text.append(directory->text, directory->length);
    text += '/';
  }
  return text.append(entry.text(), entry.length());
}

bool file_entry_store(FileEntry* entry, const SegmentedPath* path) {
  uint64_t length = 0;
  bool empty_last = false;
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) {
    if (s->length == 0 && s->next == nullptr) {
      empty_last = true;
      break;
    }
    length += s->length + (s != path->first ? 1 : 0);
  }
  // The segments may come from the script's directory as well as from the text, so the result
  // is joined apart first. It is mostly the text as written, which is then kept already.
  if (length > UINT32_MAX) return false;
  char small[256];
  char* joined = length < sizeof small ? small : static_cast<char*>(std::malloc(length + 1));
  if (joined == nullptr) return false;
  char* at = joined;
  for (const PathSegment* s = path->first; s != nullptr; s = s->next) {
    if (s->length == 0 && s->next == nullptr) break;
    if (s != path->first) *at++ = '/';
    std::memcpy(at, s->data, s->length);
    at += s->length;
  }
  // A job whose root is its script's directory keeps its texts as written: no look-up then.
  FileTextId id = entry->text_id;
  if (length != entry->length() || std::memcmp(joined, entry->text(), length) != 0) {
    id = file_text_keep(at != joined ? joined : "", static_cast<uint32_t>(length));
  }
  if (joined != small) std::free(joined);
  if (id == 0) return false;
  entry->text_id = id;
  // No directory any more: the text is below the job's root.
  entry->flags = (path->flags & (PATH_ABSOLUTE | PATH_WIDE)) | (empty_last ? FILE_EMPTY_LAST : 0);
  return true;
}

bool file_list_append(FileList* set, const char* text, uint32_t length, const char* separators) {
  if (set->count == set->capacity && !grow_entries(set)) return false;
  const FileTextId id = file_text_keep(text, length);
  if (id == 0) return false;
  set->entries[set->count++] = {
      id, std::strchr(separators, '\\') != nullptr ? FILE_BACKSLASH_SEPARATES : 0};
  return true;
}

namespace {

// split_script_relative: the text on the heap.
bool split_relative(Tokenizer* t, CountedText relative, SegmentedPath* path) {
  const CountedText directory = script_directory_text(t);
  if (!t->directory_cuts_known && !find_directory_cuts(t, directory)) return false;
  const uint32_t length = directory.length + 1 + relative.length;
  char* text = static_cast<char*>(std::malloc(length + 1));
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
  return split_relative(t, relative, path);
}

bool file_list_append_relative(FileList* set, Tokenizer* tokenizer, CountedText line) {
  if (set->count == set->capacity && !grow_entries(set)) return false;
  // The line alone, and the number of the script's directory.
  const uint32_t directory = directory_number(script_directory_text(tokenizer));
  if (directory == 0) return false;
  const FileTextId id = file_text_keep(line.data, line.length);
  if (id == 0) return false;
  set->entries[set->count++] = {id, FILE_BACKSLASH_SEPARATES | (directory << FILE_DIRECTORY_SHIFT)};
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
  return {path, tokenizer->directory_text_length};
}

}  // namespace quorl
