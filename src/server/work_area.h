// Work areas of jobs: made below the work directory, entered and walked only below their root,
// never through a symbolic link or "..", and removed without following links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorl {

/// The separators of a path a client sends.
enum class PathSeparators : uint8_t { SLASH, SLASH_AND_BACKSLASH };

/// Splits a relative path sent by a client into its components at `separators`; empty and "."
/// parts are dropped. False (with `*error` EPERM) for an absolute path or a ".." component,
/// EINVAL for a NUL byte.
[[nodiscard]] bool split_client_path(std::string_view path, PathSeparators separators,
                                     std::vector<std::string>* parts, int* error);

/// Opens the directory `parts` below `root_fd` one component at a time without following a
/// link. Returns the descriptor (close-on-exec) or -1 with `*error` set (ELOOP for a link).
int open_below(int root_fd, const std::vector<std::string>& parts, int* error);

/// Opens the directory `parts` below `root_fd` as open_below does, making each missing
/// component first. Returns the descriptor (close-on-exec) or -1 with `*error` set.
int make_below(int root_fd, const std::vector<std::string>& parts, int* error);

/// Opens the parent directory of the last component of `parts` below `root_fd` (the root
/// itself for a single component), as open_below does. -1 with `*error` set.
int open_parent_below(int root_fd, const std::vector<std::string>& parts, int* error);

/// Removes `path` and everything below it without following links. False with `*error` set
/// when something could not be removed (the rest is still removed).
[[nodiscard]] bool remove_tree(const std::string& path, int* error);

}  // namespace quorl
