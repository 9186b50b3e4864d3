// The input transfer: a job's inputs packed by the streaming paxgz writer and sent to the
// machine one chunk per request, with the progress on the job's status line.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "archive/paxgz_writer.h"
#include "client/connection.h"
#include "runtime/account_names.h"

namespace quorl {

/// Compressed bytes per input-transfer request: a frame of 8 header bytes, the opcode, the
/// job ID and the chunk is at most 65,535 bytes.
constexpr uint32_t INPUT_CHUNK_SIZE = 65525;
/// The compressor's input buffer.
constexpr uint32_t INPUT_BUFFER_SIZE = 65536;

/// One job's input archive while it is made and sent.
struct InputTransfer {
  ConnectionJob* job = nullptr;
  PaxgzEntry entry{};
  PaxgzWriter writer;
  Stream output;  // no descriptor: each "write" hands a full chunk to on_chunk
  std::unordered_set<std::string> directories;  // directories already put in, relative
  uint8_t input_buffer[INPUT_BUFFER_SIZE];
  uint8_t chunk[INPUT_CHUNK_SIZE];
  uint32_t chunk_length = 0;
  // The current entry's texts; the writer reads them only while it builds the headers.
  std::string local_path;
  std::string archive_prefix;
  std::string archive_name;
  std::string link;
  AccountNames account_names{UnknownAccount::NUMBER};  // the owners' and groups' names
  std::string failing_path;  // the local path that made the last entry fail, or empty
  std::string separator;     // in the archive's encoding
  bool wide = false;
  uint32_t input_index = 0;
  uint64_t bytes_sent = 0;
  bool writer_started = false;
  bool writer_busy = false;  // a read or write of the writer is under way
  bool chunk_ready = false;  // a chunk waits to be sent or answered
  bool chunk_sent = false;   // its request is outstanding
};

/// The response parser of an input-transfer request.
Flow on_input_response(Connection* connection);

/// Whether a chunk of `job`'s input archive is ready and not yet sent.
bool input_chunk_waiting(const ConnectionJob* job);

/// Whether the next chunk of `job`'s input archive is being packed: its request follows soon.
bool input_chunk_in_making(const ConnectionJob* job);

/// Finishes the writer and frees the transfer of `job` (none is fine).
void release_input_transfer(ConnectionJob* job);

}  // namespace quorl
