/*
 * Records why an archive operation failed and reads the reason back. Setting stores the code and
 * errno and clears any detail, while resetting stores code -1. The text function picks a message
 * by level.
 */
#include "archive/paxgz_failure.h"

namespace quorl {

void paxgz_failure_set(PaxgzFailure* failure, int code, int error) {
  failure->code = code;
  failure->error = error;
  error_text_clear(&failure->detail);
}

void paxgz_failure_reset(PaxgzFailure* failure) { paxgz_failure_set(failure, -1, 0); }

const char* paxgz_failure_text(const PaxgzFailure& failure, std::span<const char* const> messages,
                               const char* unknown, int level) {
  if (level == 0) {
    // A negative code, -1 included, or one past the table yields the unknown text.
    if (failure.code < 0 || static_cast<size_t>(failure.code) >= messages.size()) return unknown;
    return messages[static_cast<size_t>(failure.code)];
  }
  return level == 1 ? failure.detail.text : nullptr;
}

}  // namespace quorl
