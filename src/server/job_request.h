// A job request's way in: the dispatcher that hands each request to its handler, and what every
// handler shares: the job's lookup, its log lines, the texts of the connection and the answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "protocol/statuses.h"
#include "server/server.h"
#include "server/work_area.h"
#include "text/encoding.h"

namespace quorl {

/// Bytes of the window and input buffers of a job's archives.
constexpr uint32_t ARCHIVE_BUFFER_SIZE = 65536;

/// Handles one job request (`opcode`, the payload after it).
void job_request(ServerConnection* connection, uint8_t opcode, std::span<const uint8_t> body);
/// Ends a job: its process group is killed, its work area removed.
void job_end(ServerJob* job);

/// "connection N job J", the name of quorld's log lines about `job`.
std::string job_name(const ServerJob* job);
/// The job `id` of `c`; null when it has none.
ServerJob* find_job(ServerConnection* c, uint8_t id);
/// Logs `text` about `c`.
void warn(ServerConnection* c, const std::string& text);
/// Whether the texts of `c` are UTF-16LE.
bool wide(const ServerConnection* c);
/// How the texts of `c` are encoded.
TextEncoding encoding_of(const ServerConnection* c);
/// What separates the components of the paths `c` names: a wide client uses backslashes too.
PathSeparators separators_of(const ServerConnection* c);

/// Answers the request being handled with `status` alone.
void answer(ServerConnection* c, uint32_t status);
/// The same, with a status of a request's enumeration.
template <typename Status>
requires std::is_enum_v<Status>
void answer(ServerConnection* c, Status status) { answer(c, status_value(status)); }
/// Answers with `status` followed by the error number `code`.
void answer_code(ServerConnection* c, uint32_t status, int code);
/// Answers with `status`, the error number `code` and `text` (a 0 byte becomes a space, an empty
/// text "error"; cut to fit one frame).
void answer_error(ServerConnection* c, uint32_t status, int code, std::string text);
/// Answers with `status` and `text` alone, padded with spaces to `minimum` bytes.
void answer_text(ServerConnection* c, uint32_t status, std::string text, size_t minimum);

/// The same three, with a status of a request's enumeration.
template <typename Status>
requires std::is_enum_v<Status>
void answer_code(ServerConnection* c, Status status, int code) {
  answer_code(c, status_value(status), code);
}
template <typename Status>
requires std::is_enum_v<Status>
void answer_error(ServerConnection* c, Status status, int code, std::string text) {
  answer_error(c, status_value(status), code, std::move(text));
}
template <typename Status>
requires std::is_enum_v<Status>
void answer_text(ServerConnection* c, Status status, std::string text, size_t minimum) {
  answer_text(c, status_value(status), std::move(text), minimum);
}

}  // namespace quorl
