// Reading a connection log back record by record, with every check that makes a log corrupt.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log_record.h"

namespace quorl {

/// The header of a connection log: the connection's name and its machine path number. The
/// first hop record, whose kind byte and URL are written with the header, follows it.
struct ConnectionLogHeader {
  std::string connection_name;
  uint32_t path_id = 0;
};

/// Outcome of one read.
enum class LogReadResult {
  RECORD,     // a record was read
  END,        // the file ended at a record boundary
  CORRUPT,    // the log breaks one of its rules
  READ_ERROR  // the stream reported an error; see `error`
};

/// Reads one log from a stream positioned at its start. The stream is read a window at a time
/// and every field is taken from the window through protocol's ByteReader.
struct ConnectionLogReader {
  FILE* stream = nullptr;
  bool wide = false;
  /// Job IDs that a start-job record with status 0 or 8 has created so far.
  std::bitset<256> started;
  int error = 0;
  std::vector<uint8_t> window;  // bytes read from the stream
  size_t position = 0;          // where the next record starts in `window`
  bool stream_done = false;     // the stream has ended (or failed): nothing more comes
};

/// Prepares `reader` for `stream` (not owned).
void connection_log_reader_init(ConnectionLogReader* reader, FILE* stream, TextEncoding encoding);
/// Reads the header (connection name and path number). CORRUPT when it is cut short.
[[nodiscard]] LogReadResult connection_log_read_header(ConnectionLogReader* reader,
                                                       ConnectionLogHeader* header);
/// Reads the next record into `record` (every field reset first). Poll records come whole,
/// with their items in order.
[[nodiscard]] LogReadResult connection_log_read_record(ConnectionLogReader* reader,
                                                       LogRecord* record);

}  // namespace quorl
