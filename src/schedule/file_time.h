// Reading a file's modification time as the scheduler needs it: readable or missing.
#pragma once

#include <cstdint>

namespace quorl {

enum class FileState {
  PRESENT,  // readable; the time is known
  MISSING,  // no such file, or a component of its path is not a directory
  FAILED,   // the file cannot be tested; the error number says why
};

/// Tests that `path` (relative to the current directory) can be read with the effective ids,
/// then reads its modification time as nanoseconds since the epoch. `error` is set for MISSING
/// (ENOENT or ENOTDIR) and FAILED.
FileState read_file_time(const char* path, uint64_t* time, int* error);

/// read_file_time for `path`, whose last segment `name` is looked up in the directory open as
/// `directory`: the same states and error numbers, with the directory's own path not walked
/// again when the file can be read.
FileState read_file_time_in(int directory, const char* name, const char* path, uint64_t* time,
                            int* error);

}  // namespace quorl
