// Opening a job's output file for the output archive. A job's processes may still change the
// work area while its outputs are read, so the file opened must be the one that was examined,
// and opening it must never wait.
#pragma once

#include <sys/stat.h>

namespace quorl {

/// Opens `name` below the directory `parent_fd` for reading, as the regular file `examined`
/// (from lstat) described it: without following a link and without waiting (a FIFO or device
/// put in its place opens at once and is refused). Returns a blocking, close-on-exec
/// descriptor, or -1 with `*error` set: ELOOP for a link, ESTALE when the name no longer
/// leads to the file examined, or the error of the open.
int open_output_file(int parent_fd, const char* name, const struct stat& examined, int* error);

}  // namespace quorl
