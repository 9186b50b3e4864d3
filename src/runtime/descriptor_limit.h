// The descriptor budget: the soft RLIMIT_NOFILE raised as far as the run may use.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace quorl {

constexpr rlim_t MAX_OPEN_FILES = 16384;
/// Descriptors kept back from the connection budget for files, pipes and the loop itself.
constexpr uint32_t DESCRIPTOR_RESERVE = 20;

/// The soft limit to ask for under `hard`: the hard limit, at most MAX_OPEN_FILES.
rlim_t choose_soft_limit(rlim_t hard);

/// Raises the soft limit (the result of the raise itself is ignored) and returns the soft
/// limit then in force in `*limit`. False with `*error` set when the limit cannot be read.
[[nodiscard]] bool raise_descriptor_limit(uint32_t* limit, int* error);

}  // namespace quorl
