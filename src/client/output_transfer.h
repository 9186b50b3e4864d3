// The output transfer: the job's outputs named to the machine, its output archive fetched
// chunk by chunk, extracted below the job's root by the safe extractor, and every arrived
// output announced to the scheduler so that the jobs waiting for it can start.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_reader.h"
#include "client/connection.h"
#include "client/output_names.h"

namespace quorl {

/// Bytes of the reader's compressed input and of its window.
constexpr uint32_t OUTPUT_BUFFER_SIZE = 65536;

/// Chunks in a row without data after which an output transfer is given up.
constexpr uint32_t EMPTY_CHUNK_LIMIT = 1000;
/// An output archive may expand to this many times the compressed bytes received, plus the
/// allowance; beyond that it is refused before it fills the disk.
constexpr uint64_t OUTPUT_EXPANSION_RATIO = 64;
constexpr uint64_t OUTPUT_EXPANSION_ALLOWANCE = uint64_t{1} << 30;

/// Why an entry of an output archive was refused, for the report.
enum class EntryRefusal : uint8_t {
  NONE,
  CANNOT_CREATE,       // the extractor refused it (outside the root, through a link, ...)
  NOT_ASKED_FOR,       // neither an output asked for nor a directory on the way to one
  LINK_NOT_ASKED_FOR,  // a hard link to a file that is not an output asked for
  ZERO_BYTE,           // its name holds a zero byte
};

/// One job's output transfer.
struct OutputTransfer {
  ConnectionJob* job = nullptr;
  PaxgzReader reader;
  Stream archive;  // no descriptor: its reads are answered from the received chunks
  PaxgzExtractor extractor;
  OutputNaming naming;
  bool failed_list = false;                  // the failed outputs are named (or fetched)
  bool adding = false;                       // add-output batches are being sent
  std::unordered_set<std::string> declared;  // the list's outputs, relative to the root
  std::unordered_set<std::string> leading;   // the directories on the way to them
  std::vector<std::string> directories;      // declared outputs made as directories
  EntryRefusal refusal = EntryRefusal::NONE;
  std::string link_target;                   // of a refused hard link, for the report
  uint32_t empty_chunks = 0;                 // chunks in a row that brought no data
  std::string root;                          // the job's root as text
  std::string entry;                         // the entry being created, for reports
  std::vector<uint8_t> overflow;             // received bytes not yet given to the reader
  size_t overflow_start = 0;
  uint8_t* waiting_buffer = nullptr;  // where the reader wants its next input
  uint32_t waiting_length = 0;
  bool waiting = false;              // the reader waits for input
  bool request_outstanding = false;  // an output-transfer request is unanswered
  bool last_chunk = false;
  bool reader_started = false;
  bool extractor_open = false;
  uint64_t bytes_written = 0;
  uint8_t input[OUTPUT_BUFFER_SIZE];
  uint8_t window[OUTPUT_BUFFER_SIZE];
};

/// The response parsers of the add-output, reset-output and output-transfer requests.
Flow on_add_output_response(Connection* connection);
Flow on_reset_output_response(Connection* connection);
Flow on_output_transfer_response(Connection* connection);

/// Whether `job`'s archive reader waits for a chunk that has not been asked for yet.
bool output_chunk_wanted(const ConnectionJob* job);

/// Whether `job`'s archive reader is writing what came and will ask for the next chunk.
bool output_being_written(const ConnectionJob* job);

/// Finishes the reader and frees the transfer of `job` (none is fine).
void release_output_transfer(ConnectionJob* job);

}  // namespace quorl
