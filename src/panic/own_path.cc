#include "panic/own_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quorl {

namespace {

// A directory is "executable" too, but cannot be started.
bool executable(const char* path) {
  struct stat status;
  return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0 && stat(path, &status) == 0 &&
         S_ISREG(status.st_mode);
}

bool copy_into(const char* text, size_t length, char* out, size_t room) {
  if (length + 1 > room) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// Joins `directory` (an empty one meaning ".") and `name` into `out`.
bool join(const char* directory, size_t directory_length, const char* name, char* out,
          size_t room) {
  if (directory_length == 0) directory = ".", directory_length = 1;
  size_t name_length = std::strlen(name);
  if (directory_length + 1 + name_length + 1 > room) return false;
  std::memcpy(out, directory, directory_length);
  out[directory_length] = '/';
  std::memcpy(out + directory_length + 1, name, name_length + 1);
  return true;
}

}  // namespace

bool find_own_path(const char* first_argument, const char* path_variable, char* out, size_t room) {
  if (first_argument == nullptr || first_argument[0] == '\0') return false;
  const size_t length = std::strlen(first_argument);
  // A name with a slash was not looked up in PATH by whoever started us.
  if (std::strchr(first_argument, '/') != nullptr)
    return copy_into(first_argument, length, out, room);
  // A bare name came through PATH. Looking in the current directory first could start a
  // different program of the same name that the build happens to have made there.
  for (const char* entry = path_variable; entry != nullptr;) {
    const char* end = std::strchr(entry, ':');
    size_t entry_length = end == nullptr ? std::strlen(entry) : size_t(end - entry);
    if (join(entry, entry_length, first_argument, out, room) && executable(out)) return true;
    entry = end == nullptr ? nullptr : end + 1;
  }
  return executable(first_argument) && copy_into(first_argument, length, out, room);
}

}  // namespace quorl
