// Why an archive could not be read or written: the one shape both archive cores record.
#pragma once

#include <span>

#include "text/error_text.h"

namespace quorl {

/// A reader's or writer's failure. `code` picks the failure's message and is what the logs
/// and the wire carry; `error` is the errno value the failure left (a compressor failure keeps
/// zlib's result there, which the logs have always carried); `detail` is the text under the
/// message (the header parser's or zlib's words), none for most codes.
struct PaxgzFailure {
  int code = -1;  // -1 while nothing has failed
  int error = 0;
  ErrorText detail{};
};

/// Records a failure without a detail; a detail of an earlier failure goes.
void paxgz_failure_set(PaxgzFailure* failure, int code, int error);

/// Forgets the failure: nothing has failed.
void paxgz_failure_reset(PaxgzFailure* failure);

/// Level 0: the code's text in `messages` (`unknown` for a code outside them); level 1: the
/// detail, or null when there is none; null for any other level.
const char* paxgz_failure_text(const PaxgzFailure& failure, std::span<const char* const> messages,
                               const char* unknown, int level);

}  // namespace quorl
