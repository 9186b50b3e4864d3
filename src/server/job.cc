#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/server.h"
#include "server/wire.h"
#include "server/work_area.h"

namespace quorl {

void job_request(Connection* c, uint8_t, std::span<const uint8_t>) {
  std::string payload;
  ByteWriter(&payload).u32(7);
  send_response(c, payload);
}

void job_end(Job*) {}

bool work_dir_prepare(Server* server, std::string* error) {
  if (!server->options.work_dir.empty()) {
    server->work_dir = server->options.work_dir;
    if (mkdir(server->work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the work directory " + server->work_dir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quorld.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a work directory in " + pattern + ": " + std::strerror(errno);
    return false;
  }
  server->work_dir = pattern;
  server->own_work_dir = true;
  return true;
}

}  // namespace quorl
