// The build-log generator: turns every connection log of the build record into build_log.xml.
#pragma once

#include <cstdint>
#include <cstdio>

#include "log/connection_log_set.h"
#include "log/log_record.h"

namespace quorl {

/// The namespace of every element of the build log.
constexpr const char BUILD_LOG_NAMESPACE[] = "http://quorl.org/Quorlinvane/BuildLog/1.0/";
/// The document version written on the root element.
constexpr const char BUILD_LOG_VERSION[] = "0.1.2024";

/// Writes the whole document to `stream`: the header, one machine element per entry of `set`
/// in order, then every started job in global start-time order. Stores `start_time` in the
/// set. A null `set` (the client had no build record) gives the header and the empty root
/// element. Every failure is posted as a message and stops the generation, leaving what was
/// written; a corrupt log also sets the set's `corrupt` flag. The jobs' temporary files are
/// removed once written; the set itself stays with the caller. True when the whole document
/// was written.
bool generate_build_log(ConnectionLogSet* set, LogTime start_time, FILE* stream);

/// The name of the build log in the directory it is written to.
constexpr const char BUILD_LOG_NAME[] = "build_log.xml";

/// How write_build_log ended.
enum class BuildLogResult : uint8_t {
  WRITTEN,      // the complete document replaced build_log.xml
  NOT_CREATED,  // the file could not be made or put in place; posted, nothing replaced
  INCOMPLETE,   // generation stopped on a failure it posted; the previous file was kept
  CORRUPT,      // as INCOMPLETE, on a corrupt connection log: the caller triggers the panic
                // report with the reason "connection log corrupt"
};

/// Writes build_log.xml into the directory `directory_fd` (AT_FDCWD for the current one): the
/// document goes to a new file beside it, "build_log.xml.XXXXXX", which is then renamed over
/// the old one, so the old document stays whole until the new one is complete. Calls
/// `announce_generating` (when not null) once the file exists, before the logs are read.
/// Posts "Cannot create the build log, error {0}" when the file cannot be made or renamed.
[[nodiscard]] BuildLogResult write_build_log(ConnectionLogSet* set, LogTime start_time,
                                             int directory_fd, void (*announce_generating)());

}  // namespace quorl
