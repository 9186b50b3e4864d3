// Preloaded into quorl by the panic tests: when quorl opens its first connection log for
// reading (the build-log generator, after every connection has ended), a byte that starts no
// record (80 hexadecimal) is first appended to the file, as if the disk had damaged it.
// A connection log is the first "QNLOG.*" temporary file quorl reopens read-only; the job logs
// are read back only after every connection log.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void damage_first_log(const char* path, const char* mode) {
  static bool damaged = false;
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  if (damaged || mode[0] != 'r' || std::strchr(mode, '+') != nullptr ||
      std::strncmp(base, "QNLOG.", 6) != 0)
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
