// The paxgz reader as a state machine: compressed bytes in, entries and file contents out.
// It never performs I/O itself; a driver (the event loop, or a blocking loop for tools) feeds
// the archive's bytes and writes the file contents it hands out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>

#include "archive/paxgz_failure.h"
#include "archive/paxgz_header.h"
#include "archive/zlib_arena.h"

namespace quorl {

struct PaxgzReaderCore;

/// Creates the entry `header` describes. For a regular file with a non-zero size `*fd` is a
/// descriptor open for writing, owned by the reader from then on. False with `*error` set to
/// an errno value fails the archive (code 4).
using PaxgzCreateEntry = bool (*)(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd,
                                  int* error);

// Failure codes.
constexpr int READER_HEADERS_FAILED = 0;
constexpr int READER_DECOMPRESSION_FAILED = 1;
constexpr int READER_FILE_WRITE_FAILED = 2;
constexpr int READER_ARCHIVE_READ_FAILED = 3;
constexpr int READER_FILE_CREATE_FAILED = 4;
constexpr int READER_FILE_MACHINE_FAILED = 5;
constexpr int READER_ARCHIVE_REQUEST_FAILED = 6;
constexpr int READER_ARCHIVE_MACHINE_FAILED = 7;
constexpr int READER_FILE_REQUEST_FAILED = 8;
constexpr int READER_INVALID_STATE = 9;
constexpr int READER_TIME_SET_FAILED = 10;
constexpr int READER_UNEXPECTED_END = 11;

// Flags.
constexpr uint32_t READER_DECOMPRESSOR_READY = 0x0008;
constexpr uint32_t READER_ARCHIVE_ENDED = 0x0010;
constexpr uint32_t READER_COMPRESSED_ENDED = 0x0080;
constexpr uint32_t READER_INPUT_ENDED = 0x0100;
constexpr uint32_t READER_NO_PROGRESS_1 = 0x1000;
constexpr uint32_t READER_NO_PROGRESS_2 = 0x2000;

/// What the driver must do next.
enum class ReaderAction {
  NEED_INPUT,  // read archive bytes into `span`, then paxgz_reader_input_added
  WRITE_FILE,  // write `span` whole to `file_fd`, then paxgz_reader_file_written
  ENDED,       // the end-of-archive blocks and the compressed stream's end have been read
  FAILED,      // `failure` is set
};

struct ReaderRequest {
  ReaderAction action;
  std::span<uint8_t> span;
};

/// Arguments of paxgz_reader_core_start.
struct PaxgzReaderCoreSetup {
  PaxgzCreateEntry create_entry;
  CheckEncoding check_encoding;  // null accepts every encoding name
  uint8_t* window;               // decompressed bytes; at least 1024
  uint32_t window_size;
  uint8_t* input;                // compressed bytes
  uint32_t input_size;
  void* owner;
};

/// One archive being read. Allocate it (the decompressor's memory lives inside).
struct PaxgzReaderCore {
  z_stream zlib;
  ZlibArena<INFLATE_ARENA_SIZE> arena;
  PaxgzHeaderParser parser;
  PaxgzCreateEntry create_entry;
  void* owner;
  uint8_t* window;
  uint32_t window_size;
  uint32_t window_start;   // first unconsumed decompressed byte
  uint32_t window_end;     // end of the decompressed bytes
  uint8_t* input;
  uint32_t input_size;
  uint32_t input_end;      // end of the compressed bytes received
  int file_fd;
  uint64_t file_remaining; // content bytes of the current file still to write
  uint64_t skip_remaining; // padding (or content of a non-file entry) to pass over
  uint32_t flags;
  PaxgzFailure failure;
  // Bytes taken from the compressed stream and made from it so far, and the bound on the
  // second (none while the ratio is 0).
  uint64_t compressed_total;
  uint64_t expanded_total;
  uint64_t expansion_ratio;
  uint64_t expansion_allowance;
};

/// The detail of a decompression failure for an archive that outgrew its bound.
constexpr const char* EXPANSION_LIMIT_DETAIL = "the archive expands beyond its size limit";

/// Initialises the parser and the decompressor. False with the failure set.
[[nodiscard]] bool paxgz_reader_core_start(PaxgzReaderCore* reader, const PaxgzReaderCoreSetup& setup);
/// Bounds what the archive may expand to: at most `ratio` times the compressed bytes read so far
/// plus `allowance`. Beyond it the reader fails with code 1, EFBIG and EXPANSION_LIMIT_DETAIL.
/// Call after paxgz_reader_core_start, which leaves the archive unbounded.
void paxgz_reader_limit_expansion(PaxgzReaderCore* reader, uint64_t ratio, uint64_t allowance);
/// Advances until the driver has something to do.
ReaderRequest paxgz_reader_step(PaxgzReaderCore* reader);
/// Reports `count` archive bytes read into the NEED_INPUT span; DataEnd::ENDED when no more
/// will come.
void paxgz_reader_input_added(PaxgzReaderCore* reader, uint32_t count, DataEnd end);
/// Takes back `count` bytes that paxgz_reader_input_added reported but that were never read:
/// a driver whose archive stream completes a read at once claims the whole span first and
/// then supplies what it really has.
void paxgz_reader_input_withdrawn(PaxgzReaderCore* reader, uint32_t count);
/// Reports that the WRITE_FILE span has been written.
void paxgz_reader_file_written(PaxgzReaderCore* reader);
/// Records a failure found by the driver.
void paxgz_reader_fail(PaxgzReaderCore* reader, int code, int error);
/// Ends the decompressor and closes the current file. Safe after any outcome.
void paxgz_reader_core_finish(PaxgzReaderCore* reader);

/// Level 0: the failure code's message; level 1: the detail; otherwise null.
const char* paxgz_reader_core_error_text(const PaxgzReaderCore* reader, int level);
/// The errno value recorded with the failure.
int paxgz_reader_core_error_number(const PaxgzReaderCore* reader);

/// Drives a whole archive with blocking reads from `in_fd` and writes of the files.
[[nodiscard]] bool paxgz_read_blocking(PaxgzReaderCore* reader, int in_fd);

}  // namespace quorl
