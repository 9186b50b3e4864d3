/*
 * Asks the scheduler what the named job needs before any machine is contacted, and later frees
 * that scheduler and the client's message. An abort request or a scheduler failure ends the start,
 * with its text in the client's message.
 */
#include "client/client_start.h"

#include <cstdlib>
#include <cstring>

#include "script/script.h"

namespace quorl {
namespace {

// Frees any earlier message first, so only the latest failure is kept; a null text is stored as
// empty.
bool fail(ClientState* client, const char* text) {
  std::free(client->message);
  client->message = strdup(text != nullptr ? text : "");
  return false;
}

}  // namespace

bool client_start(ClientState* client, const char* job_name, Script* script,
                  const char* current_directory, bool check_up_to_date, bool* all_output_made) {
  *all_output_made = false;
  if (client->abort_requested.load()) return fail(client, "Aborted");
  // Set before scheduler_start, so client_release also frees a scheduler whose start failed.
  client->scheduler_set_up = true;
  JobScheduler* scheduler = &client->scheduler;
  if (!scheduler_start(scheduler, job_name, &script->named_blocks, check_up_to_date,
                       current_directory) ||
      !scheduler_check_files(scheduler)) {
    return fail(client, scheduler->error_text);
  }
  *all_output_made = scheduler->ready_head == nullptr;
  return true;
}

void client_release(ClientState* client) {
  // The run ends right after this: the jobs are left to the process exit.
  if (client->scheduler_set_up) scheduler_release_at_exit(&client->scheduler);
  client->scheduler_set_up = false;
  std::free(client->message);
  client->message = nullptr;
}

}  // namespace quorl
