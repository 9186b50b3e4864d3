// Preloaded into quorl by the scheduling tests: the file named by QUORL_TEST_REMOVE_AFTER_CHECK
// is removed just before quorl checks it a second time, as if someone cleaned it away while
// quorl was looking at the rest of the build. A check of a file that its owner may read begins
// with one status call, so the status calls are the ones counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void remove_on_second_check(int directory, const char* path) {
  static int checks = 0;
  const char* doomed = std::getenv("QUORL_TEST_REMOVE_AFTER_CHECK");
  if (doomed != nullptr && std::strcmp(doomed, path) == 0 && ++checks == 2) {
    unlinkat(directory, path, 0);
  }
}

}  // namespace

// Declared by the headers under the name quorl itself calls (fstatat64 with 64-bit file offsets);
// on 64-bit systems both names are the same function.
extern "C" int fstatat(int directory, const char* path, struct stat* status, int flags) {
  using Real = int (*)(int, const char*, struct stat*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatat"));
  remove_on_second_check(directory, path);
  return real(directory, path, status, flags);
}

