// The jobs that read or make one file: the value of each path map of the scheduler.
#pragma once

#include <cstdint>

#include "runtime/string_map.h"

namespace quorl {

struct Job;

/// One job's use of a file: the job and its time slot for that file (in `input_times` or
/// `output_times`).
struct PathRef {
  Job* job;
  uint64_t* time;
};

/// A contiguous array of references kept inside the record itself. A new list has room for
/// one entry (a produced file has exactly one maker; most files have one reader); when full the
/// record is reallocated with room for twice as many and its map entry is re-pointed.
struct PathRefList {
  uint32_t count;
  uint32_t capacity;

  PathRef* entries() { return reinterpret_cast<PathRef*>(this + 1); }
  const PathRef* entries() const { return reinterpret_cast<const PathRef*>(this + 1); }
};

/// A new list holding `first`, or null when memory is short.
PathRefList* path_ref_list_new(PathRef first);

/// Appends `ref` to the list stored in `slot` of a path map, reallocating it (and re-pointing
/// the slot) when it is full. False when memory is short; the list is unchanged then.
[[nodiscard]] bool path_ref_list_append(StringMapSlot* slot, PathRef ref);

/// The destructor of a path map entry. The key belongs to the scheduler's key store.
void destroy_path_ref_entry(StringMapSlot* slot);

}  // namespace quorl
