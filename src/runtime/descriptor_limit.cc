/*
 * Raises the soft descriptor limit towards its cap and reads back the value in force.
 */
#include "runtime/descriptor_limit.h"

#include <cerrno>

namespace quorl {

rlim_t choose_soft_limit(rlim_t hard) {
  return hard == RLIM_INFINITY || hard > MAX_OPEN_FILES ? MAX_OPEN_FILES : hard;
}

bool raise_descriptor_limit(uint32_t* limit, int* error) {
  rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    *error = errno;
    return false;
  }
  // Even if setrlimit fails, the second getrlimit reports the real soft limit. That value is then
  // clamped to UINT32_MAX.
  current.rlim_cur = choose_soft_limit(current.rlim_max);
  (void)setrlimit(RLIMIT_NOFILE, &current);
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    *error = errno;
    return false;
  }
  *limit = current.rlim_cur > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(current.rlim_cur);
  return true;
}

}  // namespace quorl
