// The jobs that read or make one file: the value of each path map of the scheduler.
#pragma once

#include <cstdint>


namespace quorl {

struct Job;

/// One job's use of a file: the job and its slot for that file (an index into the scheduler's
/// per-slot arrays: the job's inputs, then its outputs, from `Job::first_key`).
struct PathRef {
  Job* job;
  uint32_t slot;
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

/// Appends `ref` to `*list`, reallocating the list (and re-pointing `*list`) when it is full.
/// False when memory is short; the list is unchanged then. Lists are freed with free().
[[nodiscard]] bool path_ref_list_append(PathRefList** list, PathRef ref);

}  // namespace quorl
