#include "schedule/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorl {

FileState read_file_time(const char* path, uint64_t* time, int* error) {
  if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
    *error = errno;
    return *error == ENOENT || *error == ENOTDIR ? FileState::MISSING : FileState::FAILED;
  }
  struct stat status;
  if (stat(path, &status) != 0) {
    *error = errno;
    return FileState::FAILED;
  }
  *time = static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
          static_cast<uint64_t>(status.st_mtim.tv_nsec);
  return FileState::PRESENT;
}

}  // namespace quorl
