/*
 * Shows what a job's status line says while its phases run. show_job_status converts UTF-8 text
 * into the machine's encoding and hands it to the line as bytes or UTF-16 units.
 * show_transfer_progress formats a kilobyte count and passes it through show_job_status without
 * restarting the clock. first_separator reads the machine's first path separator from its own
 * buffer. Both showing functions do nothing when the job has no line.
 */
#include "client/job_status.h"

#include <cstdlib>
#include <string>

#include "client/execute_arguments.h"
#include "display/job_line.h"
#include "text/message.h"

namespace quorl {

std::string_view first_separator(const Connection* connection) {
  const bool wide = (connection->flags & CONN_WIDE) != 0;
  const auto* bytes = reinterpret_cast<const char*>(connection->separators);
  const size_t unit = wide ? 2 : 1;
  size_t length = 0;
  if (connection->separator_count > 0) {
    // The scan stops at a terminator unit or at the buffer's end. A terminator is one zero byte,
    // or two zero bytes on a wide machine, so a narrow "/\0" gives length 1.
    while (length + unit <= sizeof connection->separators &&
           !(bytes[length] == 0 && (unit == 1 || bytes[length + 1] == 0))) {
      length += unit;
    }
  }
  // With no separator named, the wide default is the UTF-16LE unit "/\0", two bytes long.
  if (length == 0) return wide ? std::string_view("/\0", 2) : std::string_view("/");
  return {bytes, length};
}

void show_job_status(ConnectionJob* job, std::string_view utf8, CommandClock clock) {
  if (job->line == nullptr) return;
  const bool wide = (job->connection->flags & CONN_WIDE) != 0;
  std::string text;
  append_machine_text(utf8, text_encoding(wide), &text);
  job_line_set_command(job->line, text.data(), static_cast<uint32_t>(text.size()),
                       wide ? CommandUnits::UTF16 : CommandUnits::BYTES, clock);
}

void show_transfer_progress(ConnectionJob* job, const char* format, uint64_t bytes) {
  if (job->line == nullptr) return;
  // Integer division rounds down, so 1536 bytes shows as 1K.
  const uint64_t kilobytes = bytes / 1024;
  char* text = format_owned(format, {uint64_arg(kilobytes)});
  // If formatting yields null, the line is simply left unchanged.
  if (text == nullptr) return;
  show_job_status(job, text, CommandClock::KEEP);
  std::free(text);
}

}  // namespace quorl
