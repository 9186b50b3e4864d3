// Preloaded into quorl by the scheduling tests: the file named by QUORL_TEST_REMOVE_AFTER_CHECK
// is removed just before quorl checks it a second time, as if someone cleaned it away while
// quorl was looking at the rest of the build.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int faccessat(int directory, const char* path, int mode, int flags) {
  using Real = int (*)(int, const char*, int, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "faccessat"));
  static int checks = 0;
  const char* doomed = std::getenv("QUORL_TEST_REMOVE_AFTER_CHECK");
  if (doomed != nullptr && std::strcmp(doomed, path) == 0 && ++checks == 2) {
    unlinkat(directory, path, 0);
  }
  return real(directory, path, mode, flags);
}
