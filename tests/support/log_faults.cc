// Preloaded into quorl by the build-log and panic tests to damage things at exact moments.
//
// QUORL_TEST_CORRUPT_LOG=1: when quorl opens its first connection log for reading (the
// build-log generator, after every connection has ended), a byte that starts no record (80
// hexadecimal) is first appended to the file, as if the disk had damaged it. A connection log
// is the first "QNLOG.*" temporary file quorl reopens read-only; the job logs are read back
// only after every connection log.
// QUORL_TEST_KILL_BEFORE_RENAME=1: quorl is killed (SIGKILL) just before it renames a file to
// "build_log.xml", that is once the new document is written but before it replaces the old.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void damage_first_log(const char* path, const char* mode) {
  static bool damaged = false;
  if (damaged || std::getenv("QUORL_TEST_CORRUPT_LOG") == nullptr || mode[0] != 'r' ||
      std::strchr(mode, '+') != nullptr || std::strncmp(base_name(path), "QNLOG.", 6) != 0)
    return;
  damaged = true;
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const char bad = '\x80';
  (void)write(fd, &bad, 1);
  close(fd);
}

}  // namespace

// quorl is built with 64-bit file offsets, so its fopen calls are calls of fopen64.
extern "C" FILE* fopen64(const char* path, const char* mode) {
  using Real = FILE* (*)(const char*, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fopen64"));
  damage_first_log(path, mode);
  return real(path, mode);
}

extern "C" int renameat(int old_directory, const char* old_path, int new_directory,
                        const char* new_path) {
  using Real = int (*)(int, const char*, int, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat"));
  if (std::getenv("QUORL_TEST_KILL_BEFORE_RENAME") != nullptr &&
      std::strcmp(base_name(new_path), "build_log.xml") == 0) {
    kill(getpid(), SIGKILL);
  }
  return real(old_directory, old_path, new_directory, new_path);
}
