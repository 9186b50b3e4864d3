// Entries for the writer taken from files on disk: a list of paths below a base directory,
// directories walked recursively, described from lstat.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/paxgz_writer_core.h"
#include "runtime/account_names.h"

namespace quorl {

/// One file found on disk, its archive path already split and encoded.
struct TreeFile {
  std::string disk_path;  // for open and readlink
  std::string prefix;     // archive encoding
  std::string name;
  std::string link;
  struct stat info;
};

/// The files of an archive in order, and the entry being handed to the writer.
struct TreeSource {
  std::vector<TreeFile> files;
  size_t next = 0;
  bool utf16 = false;
  PaxgzEntry current{};
  AccountNames account_names{UnknownAccount::EMPTY_NAME};
};

/// Adds `relative` (below `base`; a directory with everything in it). False with `*error`.
[[nodiscard]] bool tree_source_add(TreeSource* source, const std::string& base,
                                   const std::string& relative, int* error);

/// The writer's next_entry for a writer whose owner is a TreeSource: opens each regular file.
bool tree_source_next(PaxgzWriterCore* writer, int* fd, const PaxgzEntry** entry, int* error);

}  // namespace quorl
