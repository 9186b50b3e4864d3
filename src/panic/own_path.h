// The path by which the program can start itself again.
#pragma once

#include <cstddef>

namespace quorl {

/// Finds the file the program was started from, given its first argument and the value of
/// PATH (null when unset), and writes it NUL-terminated into `out` (`room` bytes):
/// - an argument with a "/" in it (also "./quorl", "/usr/bin/quorl") is taken as given;
/// - a bare name is looked up like the shell does, in each directory of PATH in order (an
///   empty entry is the current directory), taking the first executable file;
/// - a bare name that PATH does not give is taken as given when it names an executable file in
///   the current directory.
/// Executable means executable for the effective user. False when nothing matches or the
/// path does not fit.
[[nodiscard]] bool find_own_path(const char* first_argument, const char* path_variable, char* out,
                                 size_t room);

}  // namespace quorl
