// Creating the entries of an archive below a destination root, never outside it.
#pragma once

#include <cstdint>
#include <string>

#include "archive/paxgz_header.h"

namespace quorl {

/// Called once an extracted file, link or FIFO is complete; `path` is its destination text.
using OutputExists = void (*)(void* owner, const std::string& path);

/// Extraction state for one archive: the root's descriptor, the last parent directory opened,
/// and the output whose report waits until its content has been written. A regular file is
/// written under a hidden temporary name in its directory (`TEMPORARY_PREFIX` and a number)
/// and takes its own name only once its content is complete, so that an archive cut short
/// leaves the previous file, or none, and never a truncated one.
struct PaxgzExtractor {
  int root_fd = -1;
  std::string root;
  OutputExists on_output = nullptr;
  void* owner = nullptr;
  std::string pending_output;
  std::string failed_path;  // the destination text of the entry that failed, as stored
  std::string parent_key;   // the components of the cached parent directory
  int parent_fd = -1;
  // The file being written: its directory, its temporary name and the name it will take.
  int temporary_dir_fd = -1;
  std::string temporary_name;
  std::string final_name;
  uint32_t temporary_count = 0;  // names the next temporary file
};

/// The start of the name of a file that is still being extracted.
constexpr const char* TEMPORARY_PREFIX = ".quorl-";

/// Opens `root` (which must exist as a directory). False with `*error` set.
[[nodiscard]] bool extractor_open(PaxgzExtractor* extractor, const char* root, OutputExists on_output,
                                  void* owner, int* error);

/// Creates one entry below the root, after putting the previous file in place. Paths stay below
/// the root: a leading separator is dropped, ".." components are refused (EPERM), symbolic links
/// are never followed on the way (ELOOP), a hard link's target is resolved below the root in the
/// same way, devices are refused (EINVAL), a path longer than the system's limit, as stored or as
/// kept, is refused (ENAMETOOLONG), a regular file over a directory is refused (EISDIR). Missing
/// parent directories are made. For a regular file with content `*fd` receives a descriptor open
/// for writing its temporary file. False with `*error` set and `failed_path` naming the entry.
[[nodiscard]] bool extractor_create_entry(PaxgzExtractor* extractor, const PaxgzHeader& header,
                                          int* fd, int* error);

/// Puts the last file in place and reports the last output; called once the archive has ended.
/// False with `*error` set and `failed_path` naming the file when it cannot take its name.
[[nodiscard]] bool extractor_finish(PaxgzExtractor* extractor, int* error);
/// Removes a file whose content never completed (the previous file of that name stays as it
/// was) and closes the descriptors.
void extractor_close(PaxgzExtractor* extractor);

}  // namespace quorl
