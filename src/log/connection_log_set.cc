/*
 * Keeps the finished connections' logs in a growable malloc'd array, together with each entry's
 * array of job pointers and a list of jobs that never ran. connection_log_set_create must come
 * first and leaves room for one entry. The add functions append through grow, which doubles the
 * capacity. connection_log_set_destroy frees everything: it passes each job to release_job when
 * that hook is set, removes each entry's log file, and frees the set itself.
 */
#include "log/connection_log_set.h"

#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

// Grows a malloc'd array to at least `needed` elements by doubling.
template <typename T>
bool grow(T** array, uint32_t* capacity, uint32_t needed) {
  // Callers always ask for count + 1, so one doubling from a nonzero capacity is enough: capacity
  // 4 with 5 needed becomes 8.
  if (needed <= *capacity) return true;
  // A zero capacity starts at 1 because doubling 0 would never grow.
  uint32_t new_capacity = *capacity == 0 ? 1 : *capacity * 2;
  void* memory = std::realloc(*array, sizeof(T) * new_capacity);
  // realloc leaves the old block in place on failure, so the array and capacity stay valid and
  // unchanged.
  if (memory == nullptr) return false;
  *array = static_cast<T*>(memory);
  *capacity = new_capacity;
  return true;
}

}  // namespace

ConnectionLogSet* connection_log_set_create(uint32_t open_file_budget) {
  auto* set = static_cast<ConnectionLogSet*>(std::calloc(1, sizeof(ConnectionLogSet)));
  if (set == nullptr) return nullptr;
  // calloc zeroes the set, so counts start at 0, release_job and not_run start null, and destroy
  // can run on a set that never got an entry.
  set->entries = static_cast<ConnectionLogEntry*>(std::calloc(1, sizeof(ConnectionLogEntry)));
  if (set->entries == nullptr) {
    std::free(set);
    return nullptr;
  }
  set->entry_capacity = 1;
  set->open_file_budget = open_file_budget;
  return set;
}

bool add_connection_log(ConnectionLogSet* set, TempFile* log_file, uint32_t connection_flags) {
  if (!grow(&set->entries, &set->entry_capacity, set->entry_count + 1)) return false;
  ConnectionLogEntry* entry = &set->entries[set->entry_count];
  // Zeroing first gives the new entry null jobs and zero counts. entry_count rises only after the
  // job table is ready, so a failed string_map_init adds nothing.
  std::memset(entry, 0, sizeof *entry);
  if (!string_map_init(&entry->job_table)) return false;
  entry->log_file = log_file;
  entry->wide = (connection_flags & LOG_CONNECTION_WIDE) != 0;
  ++set->entry_count;
  // Only the writer's stream is closed; the file stays on disk until connection_log_set_destroy
  // removes it.
  temp_file_close(log_file);
  return true;
}

bool connection_log_entry_add_job(ConnectionLogEntry* entry, LoggedJob* job) {
  if (!grow(&entry->jobs, &entry->job_capacity, entry->job_count + 1)) return false;
  entry->jobs[entry->job_count++] = job;
  return true;
}

bool connection_log_set_add_not_run(ConnectionLogSet* set, const char* name,
                                    const char* waits_for, const char* reason) {
  if (!grow(&set->not_run, &set->not_run_capacity, set->not_run_count + 1)) return false;
  char* name_copy = strdup(name);
  char* waits_copy = waits_for != nullptr ? strdup(waits_for) : nullptr;
  // On any failed copy both copies are freed (free on null does nothing) and not_run_count is
  // unchanged.
  if (name_copy == nullptr || (waits_for != nullptr && waits_copy == nullptr)) {
    std::free(name_copy);
    std::free(waits_copy);
    return false;
  }
  // `reason` is stored as given and not copied, so it must outlive the set.
  set->not_run[set->not_run_count++] = {name_copy, waits_copy, reason};
  return true;
}

void connection_log_set_destroy(ConnectionLogSet* set) {
  if (set == nullptr) return;
  for (uint32_t i = 0; i < set->not_run_count; ++i) {
    std::free(set->not_run[i].name);
    std::free(set->not_run[i].waits_for);
  }
  std::free(set->not_run);
  for (uint32_t i = 0; i < set->entry_count; ++i) {
    ConnectionLogEntry* entry = &set->entries[i];
    for (uint32_t k = 0; k < entry->job_count; ++k) {
      // Without a release hook the jobs themselves are not released; only their pointer array is
      // freed.
      if (set->release_job != nullptr) set->release_job(entry->jobs[k]);
    }
    std::free(entry->jobs);
    string_map_destroy(&entry->job_table);
    temp_file_remove(entry->log_file);
  }
  std::free(set->entries);
  std::free(set);
}

}  // namespace quorl
