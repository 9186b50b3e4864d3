// The paxgz writer as a state machine: entries and file bytes in, compressed buffers out.
// It never performs I/O itself; a driver (the event loop, or a blocking loop for tools) reads
// the files it asks for and writes the buffers it hands out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>

#include "archive/paxgz_failure.h"
#include "archive/paxgz_format.h"
#include "archive/zlib_arena.h"

namespace quorl {

struct PaxgzWriterCore;

/// Supplies the next entry: `*entry` null means the end. For a regular file with content
/// `*fd` is an open descriptor that the writer then owns. False with `*error` set fails the
/// archive (code 5).
using PaxgzNextEntry = bool (*)(PaxgzWriterCore* writer, int* fd, const PaxgzEntry** entry, int* error);

// Failure codes.
constexpr int WRITER_HEADER_FAILED = 0;
constexpr int WRITER_COMPRESSION_FAILED = 1;
constexpr int WRITER_FILE_READ_FAILED = 2;
constexpr int WRITER_ARCHIVE_WRITE_FAILED = 3;
constexpr int WRITER_FILE_CREATION_FAILED = 4;
constexpr int WRITER_FILE_OPEN_FAILED = 5;
constexpr int WRITER_ARCHIVE_REQUEST_FAILED = 6;
constexpr int WRITER_FILE_REQUEST_FAILED = 7;
constexpr int WRITER_INVALID_STATE = 8;

// Flags.
constexpr uint32_t WRITER_FILE_OPEN = 0x002;
constexpr uint32_t WRITER_HEADERS_READY = 0x004;
constexpr uint32_t WRITER_COMPRESSOR_READY = 0x008;
constexpr uint32_t WRITER_FINISHED = 0x010;
constexpr uint32_t WRITER_NO_MORE_ENTRIES = 0x020;
constexpr uint32_t WRITER_HEADERS_PENDING = 0x080;
constexpr uint32_t WRITER_STREAM_ENDED = 0x100;

/// What the driver must do next.
enum class WriterAction {
  READ_FILE,     // read up to `span` bytes of `file_fd` into it, then paxgz_writer_file_read
  WRITE_OUTPUT,  // write `span` whole to the output, then paxgz_writer_output_written
  FINISHED,      // all output has been handed out
  FAILED,        // `failure` is set
};

struct WriterRequest {
  WriterAction action;
  std::span<uint8_t> span;
};

/// Arguments of paxgz_writer_core_start.
struct PaxgzWriterCoreSetup {
  const PaxgzEntry* first_entry;  // may be null: the archive then asks next_entry first
  int first_fd;                   // -1 when the first entry has no content
  PaxgzNextEntry next_entry;
  uint8_t* input;                 // compressor input; size a multiple of 512
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_size;
  const char* encoding;           // null with no separator: no global header
  const uint8_t* separator;
  uint32_t separator_length;
  void* owner;
};

/// One archive being written. Large (the compressor's memory lives inside): allocate it.
struct PaxgzWriterCore {
  z_stream zlib;
  ZlibArena<DEFLATE_ARENA_SIZE> arena;
  std::string headers;        // blocks still to emit, from `header_position`
  size_t header_position;
  uint32_t extended_counter;
  std::string separator;
  PaxgzNextEntry next_entry;
  void* owner;
  uint8_t* input;
  uint32_t input_size;
  uint32_t input_end;         // end of the pending compressor input
  uint8_t* output;
  uint32_t output_size;
  int file_fd;
  uint64_t file_size;         // bytes promised by the entry's header
  uint64_t file_total;        // bytes read so far
  uint64_t zero_fill;         // zero bytes owed after the file's data
  uint32_t trailer_remaining; // of the 1024 end-of-archive zero bytes
  uint32_t flags;
  PaxgzFailure failure;
};

/// Initialises the compressor and builds the global header and the first entry's headers.
/// False with the failure set; paxgz_writer_core_finish is due in every case.
[[nodiscard]] bool paxgz_writer_core_start(PaxgzWriterCore* writer, const PaxgzWriterCoreSetup& setup);
/// Produces until the driver has something to do.
WriterRequest paxgz_writer_produce(PaxgzWriterCore* writer);
/// Reports `count` bytes read into the READ_FILE span; DataEnd::ENDED when the file had no
/// more.
void paxgz_writer_file_read(PaxgzWriterCore* writer, uint32_t count, DataEnd end);
/// Reports that the WRITE_OUTPUT span has been written: the output buffer is free again.
void paxgz_writer_output_written(PaxgzWriterCore* writer);
/// Records a failure found by the driver.
void paxgz_writer_fail(PaxgzWriterCore* writer, int code, int error);
/// Ends the compressor and closes the current file. Safe after any outcome.
void paxgz_writer_core_finish(PaxgzWriterCore* writer);

/// Level 0: the failure code's message; level 1: the detail; otherwise null.
const char* paxgz_writer_core_error_text(const PaxgzWriterCore* writer, int level);
/// The errno value recorded with the failure (0 for codes above 8).
int paxgz_writer_core_error_number(const PaxgzWriterCore* writer);

/// Drives a whole archive with blocking reads of the files and writes to `out_fd`.
[[nodiscard]] bool paxgz_write_blocking(PaxgzWriterCore* writer, int out_fd);

}  // namespace quorl
