#include "server/server.h"

namespace quorl {

void process_start_queued(Server*) {}
void process_reap(Server*) {}
void process_abandon(Server*, std::unique_ptr<Process>) {}
void process_launch(Server*, Process*) {}
std::string poll_items(Connection*, size_t, bool*) { return {}; }
bool connection_has_processes(const Connection*) { return false; }
bool connection_has_urgent_news(const Connection*) { return false; }
void process_resume_pipes(Connection*) {}

}  // namespace quorl
