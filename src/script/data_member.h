// Data members: the named values and paths of data blocks and jobs.
#pragma once

#include <cstdint>

#include "runtime/string_map.h"
#include "text/segmented_path.h"

namespace quorl {

/// The first word of every member record.
enum DataMemberKind : uint32_t {
  MEMBER_VALUE = 0,
  MEMBER_PATH = 1,
};

/// The first member of ValueMember and PathMember.
struct DataMember {
  uint32_t kind;
};

/// A list of texts: consecutive NUL-terminated values in `values`, then an empty text. A member
/// may hold no value at all (an environment edit written without one).
struct ValueMember {
  DataMember member;
  char* values;   // null until the first value
  uint32_t used;  // bytes in use, the closing empty text included; 0 without `values`
  uint32_t capacity;
};

/// A list of paths, each absolute and normalised (resolved against the directory of the
/// script that wrote it). Every path owns its text (the `text` member) and its cells.
struct PathMember {
  DataMember member;
  SegmentedPath* paths;
  uint32_t count;
  uint32_t capacity;
  uint32_t flags;  // free for job preparation; 0 after the parse
};

/// The values of `member` in order: call with null first, then with the previous value; null
/// after the last.
const char* value_member_next(const ValueMember* member, const char* previous);

/// Frees a member of either kind.
void destroy_data_member(DataMember* member);

/// The destructor of a member map entry: frees the key and destroys the member.
void destroy_data_member_entry(StringMapSlot* slot);

/// A new value member without values, or null when memory is short.
ValueMember* new_value_member();

/// A new path member without paths, or null when memory is short.
PathMember* new_path_member();

/// Appends a copy of `value` (`length` bytes, no NUL inside). False when memory is short.
[[nodiscard]] bool value_member_append(ValueMember* member, const char* value, uint32_t length);

/// Appends a copy of `path` (rendered and split again at "/"). False when memory is short.
[[nodiscard]] bool path_member_append(PathMember* member, const SegmentedPath* path);

/// Appends every value or path of `from` to `to`, which must be of the same kind. False when
/// memory is short.
[[nodiscard]] bool data_member_merge(DataMember* to, const DataMember* from);

/// A copy of `member`, or null when memory is short.
DataMember* copy_data_member(const DataMember* member);

/// Adds `member` to `map` under a copy of `name`, with destroy_data_member_entry. False when
/// memory is short (the member is destroyed then).
[[nodiscard]] bool data_map_insert(StringMap* map, const char* name, uint32_t length,
                                   DataMember* member);

}  // namespace quorl
