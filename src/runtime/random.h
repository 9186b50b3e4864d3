// The process's random source: the crypto library, with the C library's rand as fallback.
#pragma once

#include <cstdint>

namespace quorl {

/// Seeds rand() from the monotonic clock and initialises the crypto library without reading
/// its configuration file. On failure writes each queued crypto error to standard error and
/// returns false.
[[nodiscard]] bool random_source_init();
/// Releases what the crypto library holds.
void random_source_release();
/// A 32-bit random number from the crypto library, or from rand() when that fails.
uint32_t random_u32();

}  // namespace quorl
