#include "server/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/descriptor.h"

namespace quorl {

int open_output_file(int parent_fd, const char* name, const struct stat& examined, int* error) {
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes; O_NOCTTY keeps a
  // terminal from becoming quorld's.
  int fd = openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return (*error = errno), -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0) {
    *error = errno;
    close_descriptor(fd);
    return -1;
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != examined.st_dev ||
      opened.st_ino != examined.st_ino) {
    *error = ESTALE;
    close_descriptor(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    close_descriptor(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorl
