// What a job's status line shows while its phases run.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/connection.h"
#include "display/job_line.h"

namespace quorl {

/// Shows `utf8` on the job's status line (converted for a wide machine); `clock` says whether
/// the command clock starts again. Nothing in line mode.
void show_job_status(ConnectionJob* job, std::string_view utf8, CommandClock clock);

/// The machine's first path separator in its own encoding ("/" when it named none).
std::string_view first_separator(const Connection* connection);

/// Shows `format` ("Input transfer {0}K", "Output transfer {0}K") with `bytes` / 1024.
void show_transfer_progress(ConnectionJob* job, const char* format, uint64_t bytes);

}  // namespace quorl
