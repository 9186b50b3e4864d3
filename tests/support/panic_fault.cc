// Preloaded into quorl by the panic tests to make it crash for real at a chosen point; nothing
// of it is in any build of quorl itself.
//
// QUORL_TEST_FAULT=SIGSEGV, SIGBUS or SIGILL: the fault happens on the main thread when quorl
// asks for its current directory, after its crash handlers are in place.
// QUORL_TEST_FAULT_IN_PANIC=1: a SIGSEGV happens while quorl creates panic.map.bin, that is
// inside the handling of the first panic.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void fault(const char* kind) {
  if (std::strcmp(kind, "SIGSEGV") == 0) {
    // A page that may not be touched, rather than a null pointer that a sanitizer stops first.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  } else if (std::strcmp(kind, "SIGBUS") == 0) {
    // Touching a mapped page past the end of its file.
    int fd = memfd_create("empty", MFD_CLOEXEC);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page != MAP_FAILED) (void)page[0];
  } else if (std::strcmp(kind, "SIGILL") == 0) {
    __builtin_trap();
  }
}

bool is_map(const char* path, int flags) {
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  return (flags & O_CREAT) != 0 && std::strcmp(name, "panic.map.bin") == 0 &&
         std::getenv("QUORL_TEST_FAULT_IN_PANIC") != nullptr;
}

}  // namespace

extern "C" char* getcwd(char* buffer, size_t size) {
  using Real = char* (*)(char*, size_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getcwd"));
  if (const char* kind = std::getenv("QUORL_TEST_FAULT")) fault(kind);
  return real(buffer, size);
}

// quorl is built with 64-bit file offsets, so its open calls are calls of open64.
extern "C" int open64(const char* path, int flags, ...) {
  using Real = int (*)(const char*, int, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open64"));
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (is_map(path, flags)) fault("SIGSEGV");
  return real(path, flags, mode);
}
