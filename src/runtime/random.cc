/*
 * Supplies 32-bit random numbers from the crypto library's generator, falling back to rand().
 * Initialisation seeds that fallback and sets up the crypto library, and release cleans it up.
 */
#include "runtime/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quorl {

bool random_source_init() {
  timespec now;
  // A failed clock read leaves rand() unseeded.
  if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) std::srand(static_cast<unsigned>(now.tv_nsec));
  uint64_t options = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                     OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG;
  if (OPENSSL_init_crypto(options, nullptr) == 1) return true;
  // Drains the crypto error queue, printing each code.
  while (unsigned long code = ERR_get_error()) {
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    std::fprintf(stderr, "SSL error(%s): %s(%lu)", library != nullptr ? library : "?",
                 reason != nullptr ? reason : "?", code);
  }
  return false;
}

void random_source_release() { OPENSSL_cleanup(); }

uint32_t random_u32() {
  uint32_t value;
  // RAND_bytes returns 1 only on success; otherwise rand() supplies the value, which spans only 0
  // to RAND_MAX.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) == 1) return value;
  return static_cast<uint32_t>(std::rand());
}

}  // namespace quorl
