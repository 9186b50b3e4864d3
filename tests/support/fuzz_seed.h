// Tests that read hostile or varied input can leave it as seeds for the fuzz targets.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorl::test {

/// With QUORL_FUZZ_SEED_DIR set (by `scripts/fuzz.sh seeds` only), writes `bytes` as one seed
/// of `target` below it, named by its content's hash so that repeated runs add nothing. Inputs
/// over 64 KiB are left out: they would only slow the fuzzer down.
inline void save_fuzz_seed(const char* target, const std::string& bytes) {
  const char* base = std::getenv("QUORL_FUZZ_SEED_DIR");
  if (base == nullptr || *base == '\0' || bytes.size() > (64u << 10)) return;
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  std::string dir = std::string(base) + "/" + target;
  mkdir(base, 0755);
  mkdir(dir.c_str(), 0755);
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hash));
  int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) < 0) {
    // A seed that could not be written is only a seed fewer.
  }
  close(fd);
}

}  // namespace quorl::test
