// libFuzzer target for the connection log reader. The input's first byte picks the width of the
// log's texts (bit 0); the rest is the log. Every record the reader accepts must encode and read
// back to itself: a reader that accepts what the writer could never produce, or loses a field,
// shows up here as well as a crash does.
// Built with -DQUORL_FUZZ=ON under clang; run through scripts/fuzz.sh.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/connection_log_reader.h"
#include "log/log_record.h"

using namespace quorl;

namespace {

struct ReadLog {
  LogReadResult end = LogReadResult::END;
  ConnectionLogHeader header;
  std::vector<LogRecord> records;
};

ReadLog read_log(const std::string& bytes, bool wide) {
  ReadLog log;
  // fmemopen refuses an empty buffer; an empty log is read from an empty stream instead.
  FILE* stream = bytes.empty() ? std::tmpfile()
                               : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (stream == nullptr) std::abort();
  ConnectionLogReader reader;
  connection_log_reader_init(&reader, stream, text_encoding(wide));
  log.end = connection_log_read_header(&reader, &log.header);
  while (log.end == LogReadResult::RECORD) {
    LogRecord record;
    log.end = connection_log_read_record(&reader, &record);
    if (log.end == LogReadResult::RECORD) log.records.push_back(std::move(record));
  }
  std::fclose(stream);
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wide = (data[0] & 1) != 0;
  ReadLog first = read_log(std::string(reinterpret_cast<const char*>(data + 1), size - 1), wide);
  if (first.end == LogReadResult::READ_ERROR) {
    std::fprintf(stderr, "a log in memory gave a read error\n");
    std::abort();
  }
  if (first.records.empty()) return 0;

  LogBytes bytes(text_encoding(wide));
  bytes.byte_string(first.header.connection_name);
  bytes.u32(first.header.path_id);
  for (const LogRecord& record : first.records) log_record_encode(record, &bytes);
  ReadLog again = read_log(std::string(bytes.bytes().begin(), bytes.bytes().end()), wide);
  if (again.end != LogReadResult::END || again.header.connection_name != first.header.connection_name ||
      again.header.path_id != first.header.path_id || again.records != first.records) {
    std::fprintf(stderr, "accepted records do not read back as themselves (%zu of %zu)\n", again.records.size(),
                 first.records.size());
    std::abort();
  }
  return 0;
}
