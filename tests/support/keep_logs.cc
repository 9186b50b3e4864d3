// Preloaded into quorl by the log-record tests: a temporary log ("QNLOG.*") that quorl deletes
// is first linked to the same name with ".kept" behind it, so that the test can read the bytes
// quorl wrote once the run is over.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern "C" int unlink(const char* path) {
  using Real = int (*)(const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "unlink"));
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  if (std::strncmp(base, "QNLOG.", 6) == 0) (void)link(path, (std::string(path) + ".kept").c_str());
  return real(path);
}
