// Creating the entries of an archive below a destination root, never outside it.
#pragma once

#include <cstdint>
#include <string>

#include "archive/paxgz_header.h"

namespace quorl {

/// Called once an extracted file, link or FIFO is complete; `path` is its destination text.
using OutputExists = void (*)(void* owner, const std::string& path);

/// Extraction state for one archive: the root's descriptor, the last parent directory opened,
/// and the output whose report waits until its content has been written.
struct PaxgzExtractor {
  int root_fd = -1;
  std::string root;
  OutputExists on_output = nullptr;
  void* owner = nullptr;
  std::string pending_output;
  std::string failed_path;  // the destination text of the entry that failed, as stored
  std::string parent_key;   // the components of the cached parent directory
  int parent_fd = -1;
};

/// Opens `root` (which must exist as a directory). False with `*error` set.
[[nodiscard]] bool extractor_open(PaxgzExtractor* extractor, const char* root, OutputExists on_output,
                                  void* owner, int* error);

/// Creates one entry below the root. Paths stay below the root: a leading separator is dropped,
/// ".." components are refused (EPERM), symbolic links are never followed on the way (ELOOP),
/// a hard link's target is resolved below the root in the same way, devices are refused
/// (EINVAL), a path longer than the system's limit, as stored or as kept, is refused (ENAMETOOLONG).
/// Missing parent directories are made. For a regular file with content `*fd` receives a
/// descriptor open for writing. False with `*error` set and `failed_path` naming the entry.
[[nodiscard]] bool extractor_create_entry(PaxgzExtractor* extractor, const PaxgzHeader& header,
                                          int* fd, int* error);

/// Reports the last output; called once the archive has ended.
void extractor_finish(PaxgzExtractor* extractor);
/// Closes the descriptors.
void extractor_close(PaxgzExtractor* extractor);

}  // namespace quorl
