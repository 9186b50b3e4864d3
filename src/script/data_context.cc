/*
 * Parses the lines of value, path and include sub-blocks into the member map that a DataContext
 * targets. Each open_* call registers a descriptor whose line handler reads the tokenizer's
 * current line through the shared context. Value and path lines are split at the first '=' and
 * checked by check_member_line, which also finds any member already under that name, so a repeated
 * name appends to that member instead of replacing it. Include lines look up a named block and
 * either merge every member of a data block or turn a file list into paths, under the include name
 * when data_include_take_name has set one. Each sub-block kind leaves its failure in its own
 * ErrorText, and the descriptor's error hook reads that text back.
 */
#include "script/data_context.h"

#include <cstdlib>
#include <cstring>

#include "script/block_frame.h"
#include "script/data_block.h"
#include "script/data_member.h"
#include "script/file_set.h"

namespace quorl {
namespace {

constexpr const char* NO_MEMORY = "Insufficient memory for data";

DataContext* context_of(Tokenizer* t) { return static_cast<DataContext*>(tokenizer_context(t)); }

// A member line split into its name and its value (empty when none was written).
struct MemberLine {
  CountedText name;
  CountedText value;
};

// Only the first '=' splits, so "A = b=c" gives name "A" and value "b=c". Blanks after the '=' are
// skipped, but leading blanks of the name and trailing blanks of the value are kept. Without any
// '=', the whole line is the name and the value is empty, pointing at the line's end: "flag" gives
// name "flag" and value length 0.
MemberLine split_member_line(const Tokenizer* t) {
  const CountedText line = line_from(t, 0);
  const char* equals = static_cast<const char*>(std::memchr(line.data, '=', line.length));
  MemberLine member{line, {line.data + line.length, 0}};
  if (equals != nullptr) {
    member.name.length = static_cast<uint32_t>(equals - line.data);
    uint32_t at = member.name.length + 1;
    while (at < line.length && line.data[at] == ' ') ++at;
    member.value = {line.data + at, line.length - at};
  }
  // Trims the name whether or not an '=' was found, so "CC  = gcc" and "CC  " both give "CC".
  while (member.name.length > 0 && member.name.data[member.name.length - 1] == ' ') {
    --member.name.length;
  }
  return member;
}

// The checks every member line passes before its value is read. Leaves `*existing` at the
// member of that name, if any.
bool check_member_line(Tokenizer* t, const MemberLine& line, DataMemberKind kind,
                       ErrorText* error, DataMember** existing) {
  DataContext* context = context_of(t);
  const CountedText& name = line.name;
  if (name.length == 0) return error_text_set(error, "Data has no name");
  // An empty value is accepted only on value lines, and only when the context carries
  // DATA_VALUELESS_NAMES. Path lines always need a value, which resolve_path_value relies on when
  // it reads the first byte.
  const bool valueless_allowed = kind == MEMBER_VALUE && (context->flags & DATA_VALUELESS_NAMES);
  if (line.value.length == 0 && !valueless_allowed) {
    return error_text_format(error, NO_MEMORY, "Data {0} has no value", {counted_arg(name)});
  }
  // Only value names are checked for angle brackets; path names may contain them.
  if (kind == MEMBER_VALUE && (std::memchr(name.data, '<', name.length) != nullptr ||
                               std::memchr(name.data, '>', name.length) != nullptr)) {
    return error_text_set(error, "A data label may not contain a < or >");
  }
  // The comparison is case-sensitive and includes the blank, so "QN" or "QNX" pass.
  if ((context->flags & DATA_RESERVED_PREFIX) != 0 && name.length >= 3 &&
      std::memcmp(name.data, "QN ", 3) == 0) {
    return error_text_set(error, "Names beginning with 'QN ' are reserved");
  }
  // The name is looked up in place; the line buffer has room for the NUL.
  const char saved = name.data[name.length];
  // The byte after the name (a blank, the '=' or the line's end) is restored straight after the
  // lookup, so the line is left as it was read.
  const_cast<char*>(name.data)[name.length] = '\0';
  *existing = static_cast<DataMember*>(string_map_find(context->target, name.data));
  const_cast<char*>(name.data)[name.length] = saved;
  // A name held by the other kind is refused. A name of the same kind is handed back through
  // `existing`, so the caller appends to that member.
  if (*existing != nullptr && (*existing)->kind != kind) {
    return error_text_format(error, NO_MEMORY,
                              kind == MEMBER_VALUE
                                  ? "The name {0} has already been assigned to non-value data"
                                  : "The name {0} has already been assigned to non-path data",
                              {counted_arg(name)});
  }
  return true;
}

// Repeated names accumulate: "X = a" followed by "X = b" leave X holding a, then b.
bool value_line(Tokenizer* t) {
  DataContext* context = context_of(t);
  const MemberLine line = split_member_line(t);
  DataMember* existing = nullptr;
  if (!check_member_line(t, line, MEMBER_VALUE, &context->value, &existing)) return false;
  auto* member = reinterpret_cast<ValueMember*>(existing);
  // The first line for a name creates the member. data_map_insert takes ownership and destroys the
  // member itself if insertion fails, so nothing is freed here.
  if (member == nullptr) {
    member = new_value_member();
    if (member == nullptr ||
        !data_map_insert(context->target, line.name.data, line.name.length, &member->member)) {
      return error_text_set(&context->value, NO_MEMORY);
    }
  }
  // A valueless line still creates the member, holding no values, and stops here.
  if (line.value.length == 0) return true;
  return value_member_append(member, line.value.data, line.value.length) ||
         error_text_set(&context->value, NO_MEMORY);
}

// Resolves a path value against the script's directory into `path`, which owns its text.
bool resolve_path_value(Tokenizer* t, CountedText value, SegmentedPath* path, ErrorText* error) {
  // The value is non-empty because check_member_line refuses an empty path value, so reading its
  // first byte stays in range. Only a leading slash or backslash is refused here.
  if (value.data[0] == '/' || value.data[0] == '\\') {
    return error_text_set(error, "Files in a data path values cannot have absolute paths");
  }
  path_init(path);
  if (!split_script_relative(t, value, path)) return error_text_set(error, NO_MEMORY);
  if (!normalise_path(path)) {
    return error_text_set(error,
                           "The path could not be normalized, the path points above the root");
  }
  return true;
}

// Unlike a value member, a path member is created only after the value has resolved, so a bad path
// leaves no empty member behind. path_member_append copies the resolved path, so this function
// releases its cells and frees its text on every exit.
bool path_line(Tokenizer* t) {
  DataContext* context = context_of(t);
  const MemberLine line = split_member_line(t);
  DataMember* existing = nullptr;
  if (!check_member_line(t, line, MEMBER_PATH, &context->path, &existing)) return false;
  SegmentedPath path;
  path_init(&path);
  bool ok = resolve_path_value(t, line.value, &path, &context->path);
  if (ok) {
    auto* member = reinterpret_cast<PathMember*>(existing);
    if (member == nullptr) {
      member = new_path_member();
      // If insertion fails, data_map_insert has already destroyed the new member; the && chain
      // keeps it from being appended to.
      ok = member != nullptr &&
           data_map_insert(context->target, line.name.data, line.name.length, &member->member);
    }
    ok = ok && path_member_append(member, &path);
    if (!ok) error_text_set(&context->path, NO_MEMORY);
  }
  path_release(&path);
  std::free(const_cast<void*>(path.text));
  return ok;
}

// Merges `member` into the target under `name`.
bool merge_member(DataContext* context, const char* name, uint32_t name_length,
                  const char* member_name, const DataMember* member) {
  // The name arrives counted and unterminated, so a terminated copy is made for string_map_find.
  // data_map_insert makes its own copy for the map, which is why this one is freed on every path.
  char* key = static_cast<char*>(std::malloc(name_length + 1));
  if (key == nullptr) return error_text_set(&context->include, NO_MEMORY);
  std::memcpy(key, name, name_length);
  key[name_length] = '\0';
  auto* existing = static_cast<DataMember*>(string_map_find(context->target, key));
  bool ok = true;
  if (existing == nullptr) {
    // The target gets its own copy; the source member stays with whoever owns it.
    DataMember* copy = copy_data_member(member);
    ok = copy != nullptr && data_map_insert(context->target, key, name_length, copy);
    if (!ok) error_text_set(&context->include, NO_MEMORY);
  } else if (existing->kind != member->kind) {
    ok = error_text_format(&context->include, NO_MEMORY,
                            member->kind == MEMBER_PATH
                                ? "Cannot add the path {0} to the non-path member {1}"
                                : "Cannot add the value {0} to the non-value member {1}",
                            {text_arg(member_name), text_arg(key)});
  } else if (!data_member_merge(existing, member)) {
    ok = error_text_set(&context->include, NO_MEMORY);
  }
  std::free(key);
  return ok;
}

// Without an include name, each member merges under its own name. With one, every member of the
// block merges into that single name, so a block mixing values and paths fails at its first member
// whose kind differs from the name's. The loop stops at the first failure and leaves earlier
// merges in the target.
bool include_data_block(DataContext* context, const DataBlock* block) {
  for (const StringMapSlot& slot : string_map_slots(&block->members)) {
    // Unused map slots carry a null value.
    if (slot.value == nullptr) continue;
    const auto* member = static_cast<const DataMember*>(slot.value);
    const bool ok =
        context->include_name != nullptr
            ? merge_member(context, context->include_name, context->include_name_length,
                           slot.key, member)
            : merge_member(context, slot.key, static_cast<uint32_t>(std::strlen(slot.key)),
                           slot.key, member);
    if (!ok) return false;
  }
  return true;
}

// A file list's entries become paths of the member named by the include name.
bool include_file_list(DataContext* context, const char* list_name, const FileList* list) {
  // A file list has no member names of its own, so its paths need the include name as their
  // destination.
  if (context->include_name == nullptr) {
    return error_text_format(&context->include, NO_MEMORY,
                              "The file list {0} cannot be included without a name",
                              {text_arg(list_name)});
  }
  const auto* existing =
      static_cast<const DataMember*>(string_map_find(context->target, context->include_name));
  // Checked before any path is built, so a wrong-kind target fails at once; merge_member would
  // refuse it too, with another message.
  if (existing != nullptr && existing->kind != MEMBER_PATH) {
    return error_text_format(&context->include, NO_MEMORY,
                              "Cannot add a file list to the non-path member {0}",
                              {text_arg(context->include_name)});
  }
  // The paths are gathered in a temporary member and merged in one step, so a failing entry leaves
  // the target untouched.
  PathMember* paths = new_path_member();
  if (paths == nullptr) return error_text_set(&context->include, NO_MEMORY);
  for (uint32_t i = 0; i < list->count; ++i) {
    // Entries keep ".." as written; a path member holds normalised paths.
    const char* error = nullptr;
    SegmentedPath entry;
    path_init(&entry);
    const bool appended = file_entry_split(list->entries[i], &entry) && path_member_append(paths, &entry);
    path_release(&entry);
    if (!appended) {
      error = NO_MEMORY;
    } else if (!normalise_path(&paths->paths[paths->count - 1])) {
      error = "The path could not be normalized, the path points above the root";
    }
    if (error != nullptr) {
      destroy_data_member(&paths->member);
      return error_text_set(&context->include, error);
    }
  }
  // merge_member copies the paths, so the temporary member is destroyed whatever the merge
  // returns.
  const bool ok = merge_member(context, context->include_name, context->include_name_length, list_name,
                    &paths->member);
  destroy_data_member(&paths->member);
  return ok;
}

bool include_line(Tokenizer* t) {
  DataContext* context = context_of(t);
  // The block name runs from the keyword position to the end of the line. Terminating it in the
  // line buffer lets it serve as a C string for the lookup and the error texts.
  char* name = t->line + t->keyword_position;
  t->line[t->line_length] = '\0';
  const BlockRecord* record = find_named_block(t->script, name);
  if (record == nullptr) {
    return error_text_format(&context->include, NO_MEMORY, "Cannot find block {0}",
                              {text_arg(name)});
  }
  if (record == context->self) {
    return error_text_set(&context->include, "The data block cannot include itself");
  }
  // The cast relies on the record being the first field of DataBlock, as declared.
  if (record->kind == BLOCK_DATA) {
    return include_data_block(context, reinterpret_cast<const DataBlock*>(record));
  }
  if (record->kind == BLOCK_FILE_LIST) {
    return include_file_list(context, name, reinterpret_cast<const FileList*>(record));
  }
  // Any other kind of named block is refused.
  return error_text_format(&context->include, NO_MEMORY, "Cannot include block {0} as data",
                            {text_arg(name)});
}

const char* value_error_text(const void* context) {
  return static_cast<const DataContext*>(context)->value.text;
}
const char* path_error_text(const void* context) {
  return static_cast<const DataContext*>(context)->path.text;
}
const char* include_error_text(const void* context) {
  return static_cast<const DataContext*>(context)->include.text;
}

// These sub-blocks have no keyword table and no release hook: each line goes to the line handler,
// and the context belongs to the block or job that opened them.
const BlockDescriptor VALUE_LIST_BLOCK = {nullptr, value_line, nullptr, nullptr,
                                          value_error_text};
const BlockDescriptor PATH_LIST_BLOCK = {nullptr, path_line, nullptr, nullptr, path_error_text};
const BlockDescriptor DATA_INCLUDE_BLOCK = {nullptr, include_line, nullptr, nullptr,
                                            include_error_text};

}  // namespace

void data_context_init(DataContext* context, StringMap* target, const BlockRecord* self,
                       uint32_t flags) {
  // Zeroing leaves every ErrorText empty and the include name null before the three fields are
  // set.
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->target = target;
  context->self = self;
  context->flags = flags;
}

void data_context_release(DataContext* context) {
  error_text_clear(&context->general);
  error_text_clear(&context->value);
  error_text_clear(&context->path);
  error_text_clear(&context->include);
  // Nulling the name lets a later open_data_include_list or release free it without a double free.
  std::free(context->include_name);
  context->include_name = nullptr;
  context->include_name_length = 0;
}

bool open_value_list(Tokenizer* tokenizer, DataContext* context) {
  return open_block(tokenizer, context, &VALUE_LIST_BLOCK);
}

bool open_path_list(Tokenizer* tokenizer, DataContext* context) {
  return open_block(tokenizer, context, &PATH_LIST_BLOCK);
}

bool open_data_include_list(Tokenizer* tokenizer, DataContext* context) {
  // A plain "include" after an "include ... with name" must not reuse the old name, so that name
  // is dropped before the block opens.
  std::free(context->include_name);
  context->include_name = nullptr;
  context->include_name_length = 0;
  return open_block(tokenizer, context, &DATA_INCLUDE_BLOCK);
}

bool data_include_take_name(Tokenizer* tokenizer, DataContext* context, uint32_t from) {
  const CountedText name = line_from(tokenizer, from);
  if (name.length == 0) {
    return error_text_set(&context->include, "Empty name in include with name block");
  }
  // The old name is freed only after the copy succeeds, so on a memory failure the context still
  // holds a valid name.
  char* copy = static_cast<char*>(std::malloc(name.length + 1));
  if (copy == nullptr) return error_text_set(&context->include, NO_MEMORY);
  std::memcpy(copy, name.data, name.length);
  copy[name.length] = '\0';
  std::free(context->include_name);
  context->include_name = copy;
  context->include_name_length = name.length;
  return true;
}

}  // namespace quorl
