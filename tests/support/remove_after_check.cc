// Preloaded into quorl by the scheduling tests: the file named by QUORL_TEST_REMOVE_AFTER_CHECK
// vanishes as soon as quorl has seen it there, as if someone cleaned it away while quorl was
// looking at the rest of the build. Quorl looks at a file with a status call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Removes the doomed file once a status call has found it.
void remove_once_seen(int directory, const char* path, int status) {
  static bool removed = false;
  const char* doomed = std::getenv("QUORL_TEST_REMOVE_AFTER_CHECK");
  if (!removed && status == 0 && doomed != nullptr && std::strcmp(doomed, path) == 0) {
    removed = true;
    unlinkat(directory, path, 0);
  }
}

}  // namespace

// Declared by the headers under the name quorl itself calls (fstatat64 with 64-bit file offsets);
// on 64-bit systems both names are the same function.
extern "C" int fstatat(int directory, const char* path, struct stat* status, int flags) {
  using Real = int (*)(int, const char*, struct stat*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatat"));
  const int result = real(directory, path, status, flags);
  const int saved = errno;
  remove_once_seen(directory, path, result);
  errno = saved;
  return result;
}
