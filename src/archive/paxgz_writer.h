// The paxgz writer on the event loop: file contents read through a file stream, each full
// buffer of compressed output written through the caller's output stream.
#pragma once

#include <cstdint>

#include "archive/paxgz_writer_core.h"
#include "runtime/event_loop.h"

namespace quorl {

struct PaxgzWriter;

/// Supplies the next entry (null at the end) and, for a regular file with content, its open
/// descriptor. False with `*error` set fails the archive (code 5).
using PaxgzWriterNextEntry = bool (*)(PaxgzWriter* writer, int* fd, const PaxgzEntry** entry, int* error);
/// on_chunk, on_data and on_failure.
using PaxgzWriterCallback = Flow (*)(PaxgzWriter* writer);

// Flags of the binding (the core keeps its own).
constexpr uint32_t PAXGZ_OUTPUT_REGISTERED = 0x001;
constexpr uint32_t PAXGZ_FILE_REGISTERED = 0x002;

/// Arguments of paxgz_writer_start, in the order the caller knows them.
struct PaxgzWriterSetup {
  EventLoop* loop;  // null: streams are prepared, the caller hands them to event_loop_run
  PaxgzWriter* writer;
  const PaxgzEntry* first_entry;
  PaxgzWriterNextEntry next_entry;
  PaxgzWriterCallback on_chunk;
  PaxgzWriterCallback on_data;
  PaxgzWriterCallback on_failure;
  Stream* output;
  uint8_t* input_buffer;
  uint8_t* output_buffer;
  const char* encoding;
  const uint8_t* separator;
  uint32_t separator_length;
  void* owner;
  uint32_t input_size;
  uint32_t output_size;
  int first_fd;
};

/// One archive being written on the loop. Allocate it with its buffers (it is large: the
/// compressor's memory lives inside).
struct PaxgzWriter {
  Stream file_stream;
  PaxgzWriterCore core;
  EventLoop* loop;
  Stream* output;
  PaxgzWriterNextEntry next_entry;
  PaxgzWriterCallback on_chunk;
  PaxgzWriterCallback on_data;
  PaxgzWriterCallback on_failure;
  void* owner;
  uint32_t flags;
};

/// Starts the archive and produces until a stream operation is due. FAILED with the failure
/// code set; paxgz_writer_finish is due in every case.
Flow paxgz_writer_start(const PaxgzWriterSetup& setup);
/// After a start without a loop: fills `streams` (room for 3) with the streams whose first
/// operation is prepared, null-terminated, for event_loop_run.
void paxgz_writer_prepared_streams(PaxgzWriter* writer, Stream** streams);
/// Called from on_chunk and on_data: produces until the next operation. FAILED with the
/// failure code set.
Flow paxgz_writer_continue(PaxgzWriter* writer);
/// Closes the output stream if registered and the file stream, ends the compressor.
void paxgz_writer_finish(PaxgzWriter* writer);
/// True once the last output buffer has been written (checked in on_chunk).
inline bool paxgz_writer_finished(const PaxgzWriter* writer) { return writer->core.flags & WRITER_FINISHED; }
/// Level 0: the failure's message; level 1: its detail; otherwise null.
const char* paxgz_writer_error_text(const PaxgzWriter* writer, int level);
/// The errno value recorded with the failure.
int paxgz_writer_error_number(const PaxgzWriter* writer);

}  // namespace quorl
