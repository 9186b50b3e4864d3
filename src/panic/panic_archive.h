// Packing the files of a panic into "panic.bin".
#pragma once

#include <string>
#include <vector>

namespace quorl {

/// Writes the paxgz archive `archive_path` (created or truncated, mode 0600) with one entry per
/// regular file of `files`, in order, named by the last component of its path. A file that
/// cannot be checked or opened, or is not a regular file (error 21), is skipped with "Cannot
/// add <path> to panic.bin, error <n>". No archive is left when no file could be added. Every
/// failure is reported on standard error. False when the files that could be packed are not
/// all in a complete archive: they must then be kept.
[[nodiscard]] bool write_panic_archive(const char* archive_path, const std::vector<std::string>& files);

}  // namespace quorl
