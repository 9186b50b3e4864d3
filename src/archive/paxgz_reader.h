// The paxgz reader on the event loop: compressed bytes read through the archive stream, file
// contents written through a file stream straight from the window.
#pragma once

#include <cstdint>

#include "archive/paxgz_reader_core.h"
#include "runtime/event_loop.h"

namespace quorl {

struct PaxgzReader;

/// Creates an entry; for a regular file with content `*fd` is open for writing (owned by the
/// reader from then on). False with `*error` set fails the archive (code 4).
using PaxgzReaderCreateEntry = bool (*)(PaxgzReader* reader, const PaxgzHeader& header, int* fd, int* error);
/// on_input, on_written, on_failure and on_end.
using PaxgzReaderCallback = Flow (*)(PaxgzReader* reader);
/// Decides on a global header's encoding name; null accepts every name.
using PaxgzCheckEncoding = bool (*)(PaxgzReader* reader, std::string_view name);

/// Arguments of paxgz_reader_start.
struct PaxgzReaderSetup {
  EventLoop* loop;
  PaxgzReader* reader;
  PaxgzReaderCreateEntry create_entry;
  PaxgzReaderCallback on_input;
  PaxgzReaderCallback on_written;
  PaxgzReaderCallback on_failure;
  PaxgzReaderCallback on_end;
  PaxgzCheckEncoding check_encoding;
  Stream* archive;
  uint8_t* window;
  uint8_t* input;
  void* owner;
  uint32_t window_size;
  uint32_t input_size;
};

/// One archive being read on the loop. Allocate it with its buffers.
struct PaxgzReader {
  Stream file_stream;
  PaxgzReaderCore core;
  EventLoop* loop;
  Stream* archive;
  PaxgzReaderCreateEntry create_entry;
  PaxgzReaderCallback on_input;
  PaxgzReaderCallback on_written;
  PaxgzReaderCallback on_failure;
  PaxgzReaderCallback on_end;
  PaxgzCheckEncoding check_encoding;
  void* owner;
};

/// Initialises the decompressor and registers the archive stream, which starts the first
/// read. FAILED with the failure code set (1 decompressor, 7 registration).
Flow paxgz_reader_start(const PaxgzReaderSetup& setup);
/// Called from on_input and on_written: advances until a read, a write or the end (on_end is
/// called from here). FAILED with the failure code set.
Flow paxgz_reader_continue(PaxgzReader* reader);
/// Closes the streams and the current file, ends the decompressor.
void paxgz_reader_finish(PaxgzReader* reader);
/// Level 0: the failure's message; level 1: its detail; otherwise null.
const char* paxgz_reader_error_text(const PaxgzReader* reader, int level);
/// The errno value recorded with the failure.
int paxgz_reader_error_number(const PaxgzReader* reader);

}  // namespace quorl
