// quorld's work directory: taken by one quorld at a time, and cleared of the job areas that an
// earlier quorld left when it could not remove them itself (it was killed, or it crashed).
#pragma once

#include <string>
#include <vector>

namespace quorl {

/// Takes `path` for this process with an exclusive lock held by the returned descriptor
/// (close-on-exec; closing it lets go). -1 with `*error` set: EWOULDBLOCK when another
/// process holds the lock.
int lock_work_dir(const std::string& path, int* error);

/// True for the name of a job area as quorld makes them: "job-C-J-XXXXXX".
bool is_job_area_name(const std::string& name);

/// Removes the job areas in `path`. Each area that could not be removed wholly is named in
/// `*failures` with the error's text. Returns how many were removed.
size_t remove_stale_areas(const std::string& path, std::vector<std::string>* failures);

}  // namespace quorl
