#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/build_log.h"
#include "runtime/random.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr size_t STREAM_BUFFER = 1 << 16;
constexpr int NAME_ATTEMPTS = 100;

bool create_failed(int error) {
  int32_t number = error;
  return post_failure("Cannot create the build log, error {0}", {int32_arg(number)});
}

// Creates "build_log.xml.XXXXXX" beside the build log, with the mode a new build log would
// get (0666 less the umask). Fills `name` and hands back the open descriptor.
bool create_beside(int directory_fd, char (&name)[sizeof BUILD_LOG_NAME + 7], int* fd) {
  static constexpr char LETTERS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::memcpy(name, BUILD_LOG_NAME, sizeof BUILD_LOG_NAME - 1);
    char* suffix = name + sizeof BUILD_LOG_NAME - 1;
    *suffix++ = '.';
    uint32_t bits = random_u32() ^ static_cast<uint32_t>(getpid()) * 2654435761u ^
                    static_cast<uint32_t>(attempt);
    for (int i = 0; i < 6; ++i) {
      suffix[i] = LETTERS[bits % (sizeof LETTERS - 1)];
      bits = bits / (sizeof LETTERS - 1) ^ random_u32();
    }
    suffix[6] = '\0';
    *fd = openat(directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (*fd >= 0) return true;
    if (errno != EEXIST) return create_failed(errno);
  }
  return create_failed(EEXIST);
}

}  // namespace

BuildLogResult write_build_log(ConnectionLogSet* set, LogTime start_time, int directory_fd,
                               void (*announce_generating)()) {
  char name[sizeof BUILD_LOG_NAME + 7];
  int fd = -1;
  if (!create_beside(directory_fd, name, &fd)) return BuildLogResult::NOT_CREATED;
  FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    unlinkat(directory_fd, name, 0);
    create_failed(error);
    return BuildLogResult::NOT_CREATED;
  }
  setvbuf(stream, nullptr, _IOFBF, STREAM_BUFFER);
  if (announce_generating != nullptr) announce_generating();
  bool complete = generate_build_log(set, start_time, stream);
  if (std::fclose(stream) != 0 && complete) {
    post("Cannot write to the build log");
    complete = false;
  }
  if (!complete) {
    // A document cut short is not well-formed: whatever reads build_log.xml keeps the last
    // good one instead.
    unlinkat(directory_fd, name, 0);
    // A corrupt connection log ends in the panic report, which says enough.
    if (set == nullptr || !set->corrupt) {
      post("The build log could not be completed; {0} was left as it was",
           {text_arg(BUILD_LOG_NAME)});
    }
  } else if (renameat(directory_fd, name, directory_fd, BUILD_LOG_NAME) != 0) {
    int error = errno;
    unlinkat(directory_fd, name, 0);
    create_failed(error);
    return BuildLogResult::NOT_CREATED;
  }
  if (complete) return BuildLogResult::WRITTEN;
  return set != nullptr && set->corrupt ? BuildLogResult::CORRUPT : BuildLogResult::INCOMPLETE;
}

}  // namespace quorl
