#include "schedule/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorl {
namespace {

uint64_t modification_time(const struct stat& status) {
  return static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
         static_cast<uint64_t>(status.st_mtim.tv_nsec);
}

// The owner's read bit decides for the owner, ACL or not, so such a file needs no access test.
// Every other case asks the kernel, which also knows groups, ACLs and capabilities.
bool owner_may_read(const struct stat& status) {
  static const uid_t effective_user = geteuid();
  return status.st_uid == effective_user && (status.st_mode & S_IRUSR) != 0;
}

}  // namespace

FileState read_file_time(const char* path, uint64_t* time, int* error) {
  // Most files of a build belong to the user who builds: one status call tells all. A build
  // tests hundreds of thousands of files, and the access test would double the system calls.
  struct stat status;
  if (fstatat(AT_FDCWD, path, &status, 0) == 0) {
    if (owner_may_read(status)) {
      *time = modification_time(status);
      return FileState::PRESENT;
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // The access test would walk the same path to the same end: outputs not made yet are the
    // common case of a fresh build.
    *error = errno;
    return FileState::MISSING;
  }
  if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
    *error = errno;
    return *error == ENOENT || *error == ENOTDIR ? FileState::MISSING : FileState::FAILED;
  }
  if (fstatat(AT_FDCWD, path, &status, 0) != 0) {
    *error = errno;
    return FileState::FAILED;
  }
  *time = modification_time(status);
  return FileState::PRESENT;
}

FileState read_file_time_in(int directory, const char* name, const char* path, uint64_t* time,
                            int* error) {
  struct stat status;
  if (fstatat(directory, name, &status, 0) == 0) {
    if (owner_may_read(status)) {
      *time = modification_time(status);
      return FileState::PRESENT;
    }
  } else if (errno == ENOENT) {
    // The directory is there, so the whole path ends the same way.
    *error = ENOENT;
    return FileState::MISSING;
  }
  return read_file_time(path, time, error);
}

}  // namespace quorl
