/*
 * Tests the connection log writer, the reader and the log set. The tests write every record kind
 * and read it back in narrow and UTF-16 modes. They check that any truncation or broken rule reads
 * as CORRUPT, that limits just inside the rules still read to END, and that exact byte layouts
 * hold. Other tests cover how a pending request and held job markers end up in the log when the
 * connection fails or the log is finished. Helpers build sample records and encode whole logs in
 * memory with LogBytes. read_bytes reads the bytes back through fmemopen and saves each input as a
 * fuzz seed whose first byte is the wide flag.
 */
#include "log/connection_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/connection_log_reader.h"
#include "log/connection_log_set.h"
#include "support/captured_messages.h"
#include "support/fuzz_seed.h"
#include "support/scoped_temp_files.h"

namespace quorl {
namespace {

class ConnectionLogTest : public ::testing::Test {
 protected:

  // Flushing first puts the writer's buffered bytes in the file before a second stream reads it by
  // path.
  std::string file_bytes(TempFile* file) {
    std::fflush(file->stream);
    std::ifstream in(file->path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A log with its header, one record, and a reset-output request whose answer has not come.
  void open_with_request_out(ConnectionLog* log);

  test::ScopedTempFiles temp_files_;
};

// Every job record names job 7, the ID that the start record at the head of sample_records
// creates, so the reader accepts them.
LogRecord job_record(uint8_t kind, uint32_t status) {
  LogRecord r;
  r.kind = kind;
  r.job_id = 7;
  r.status = status;
  return r;
}

LogRecord poll_record() {
  LogRecord r;
  r.kind = LOG_POLL;
  return r;
}

PollItem poll_item(uint8_t item, uint8_t job_id, uint64_t elapsed, uint32_t value,
                   std::string data) {
  PollItem p;
  p.item = item;
  p.job_id = job_id;
  p.elapsed = elapsed;
  p.value = value;
  p.data = std::move(data);
  return p;
}

LogRecord marker(uint8_t code) {
  LogRecord r;
  r.kind = LOG_MARKER;
  r.marker_code = code;
  // Codes below MARKER_PROTOCOL_ERROR are job markers and name job 7. Codes from
  // MARKER_PROTOCOL_ERROR up concern the connection and carry NO_JOB_ID.
  r.job_id = code < MARKER_PROTOCOL_ERROR ? 7 : NO_JOB_ID;
  // Fixed time, code and text make a marker that is read back compare equal to a freshly built
  // one.
  r.time = {1700000000, 5};
  r.error_code = 2;
  r.error_text = "reason";
  return r;
}

// One record of every kind and of every optional field, for job 7.
std::vector<LogRecord> sample_records(bool wide) {
  std::vector<LogRecord> records;
  // Status 0 creates job 7. encoded_log writes this record right after the first hop, so later
  // records may name job 7.
  LogRecord start = job_record(LOG_START_JOB, 0);
  start.concurrency_factor = 25;
  start.time = {1700000000, 250000000};
  start.connection_name = "builder";
  start.path_id = 3;
  start.job_name = "compile";
  records.push_back(start);
  // Job 9 starts with status 5 and an error code, then with status 1 and no code, covering the
  // start record's optional error field. Neither status is 0 or 8, so job 9 is never created and
  // no later record names it.
  start.job_id = 9;
  start.status = 5;
  start.error_code = 13;
  records.push_back(start);
  start.status = 1;
  start.error_code = 0;
  records.push_back(start);
  for (uint8_t kind : {LOG_PREFIX_ENVIRONMENT, LOG_SUFFIX_ENVIRONMENT, LOG_REPLACE_ENVIRONMENT}) {
    // A status this large is accepted because environment records are not range-checked;
    // LimitsThatAreStillValid relies on the same fact.
    LogRecord r = job_record(kind, 0x12345678);
    r.name = log_text("PATH", text_encoding(wide));
    // The value ends in non-ASCII bytes, so the wide encoding is exercised on more than ASCII.
    r.value = log_text("/usr/bin\xC3\xA9", text_encoding(wide));
    records.push_back(r);
  }
  LogRecord devenv = job_record(LOG_SET_DEVELOPMENT_ENVIRONMENT, 2);
  devenv.name = "gcc13";
  records.push_back(devenv);
  // Statuses 0, 2 and 3 give one step start with no error, one with an error code, and one with
  // both code and text.
  for (uint32_t status : {0u, 2u, 3u}) {
    LogRecord r = job_record(LOG_STEP_START, status);
    if (status >= 2) r.error_code = 5;
    if (status == 3) r.error_text = "flush failed";
    records.push_back(r);
  }
  // The same three shapes for input transfer, at statuses 0, 4 and 5.
  for (uint32_t status : {0u, 4u, 5u}) {
    LogRecord r = job_record(LOG_INPUT_TRANSFER, status);
    if (status >= 4) r.error_code = 28;
    if (status == 5) r.error_text = "disk full";
    records.push_back(r);
  }
  LogRecord add = job_record(LOG_ADD_OUTPUT, 0);
  add.outputs = {log_text("a.o", text_encoding(wide)), log_text("b.o", text_encoding(wide))};
  records.push_back(add);
  // The second add-output record sets the keep mark, a status and an error text; FieldLayouts
  // shows how the keep mark is encoded.
  add.keep = true;
  add.status = 7;
  add.error_text = "../x";
  records.push_back(add);
  records.push_back(job_record(LOG_RESET_OUTPUT, 4));
  LogRecord transfer = job_record(LOG_OUTPUT_TRANSFER, 5);
  transfer.error_text = "gone";
  records.push_back(transfer);
  LogRecord execute = job_record(LOG_EXECUTE, 0);
  execute.executable = log_text("cc", text_encoding(wide));
  execute.parameters = {log_text("-c", text_encoding(wide)), log_text("x.c", text_encoding(wide))};
  records.push_back(execute);
  // Mode 1 with two flag bytes and a directory. BrokenRulesMakeTheLogCorrupt shows that mode 2 and
  // a flag count of 0 are rejected.
  execute.argument_mode = 1;
  execute.argument_flags = {0x0A, 0x01};
  execute.directory = log_text("src", text_encoding(wide));
  execute.status = 6;
  execute.error_code = 2;
  execute.error_text = "no such file";
  records.push_back(execute);
  LogRecord version;
  version.kind = LOG_VERSION;
  version.major = 4;
  version.minor = 2;
  version.build = 300;
  version.patch = 70000;
  records.push_back(version);
  LogRecord hop;
  hop.kind = LOG_HOP;
  hop.name = "qni://agent";
  hop.status = HOP_DIRECT;
  // The length is explicit because the address holds zero bytes that a C string would cut off.
  hop.address = std::string("\x02\x00\x13\x99\x7f\x00\x00\x01", 8);
  records.push_back(hop);
  hop.status = HOP_SSH;
  hop.command_line = "ssh -L x host";
  // The length counts the terminating zero: "ssh" gives 4, as FieldLayouts pins.
  hop.command_line_length = static_cast<uint32_t>(hop.command_line.size() + 1);
  records.push_back(hop);
  // These hop types carry a time; only HOP_NOT_PREPARED also carries an error code and text.
  for (uint32_t type : {HOP_URL_REFUSED, HOP_CORRUPT_REQUEST, HOP_PROTOCOL_ERROR, HOP_NOT_PREPARED}) {
    LogRecord r;
    r.kind = LOG_HOP;
    r.name = "qni://agent";
    r.status = type;
    r.time = {1700000001, 0};
    if (type == HOP_NOT_PREPARED) {
      r.error_code = 111;
      r.error_text = "refused";
    }
    records.push_back(r);
  }
  LogRecord poll;
  poll.kind = LOG_POLL;
  // One poll record holds every item code up to POLL_LOAD_REPORT_2 except POLL_END, in order,
  // because the reader returns a poll record whole.
  for (uint8_t item = 0; item <= POLL_LOAD_REPORT_2; ++item) {
    if (item == POLL_END) continue;
    PollItem p;
    p.item = item;
    if (item == POLL_LOAD_REPORT || item == POLL_LOAD_REPORT_2) {
      p.value = 200;
    } else if (item != POLL_IDLE) {
      p.job_id = 7;
      p.elapsed = 1234567890123ull;
      // The explicit length keeps the embedded zero, so the round trip fails if data is cut at it.
      if (item <= POLL_STDERR_END) p.data = std::string("out\0put\n", 8);
      if (item >= POLL_RETURNED && item <= POLL_STATUS_CHECK_FAILURE) p.value = 9;
      if (item >= POLL_CHILD_REQUEST_ERROR && item <= POLL_STATUS_CHECK_FAILURE) p.data = "pipe";
    }
    poll.items.push_back(p);
  }
  records.push_back(poll);
  // A poll record with no items must also round-trip.
  records.push_back(poll_record());
  LogRecord m249 = marker(MARKER_OUTPUT_ARCHIVE_FAILED);
  m249.details = {"bad header", "at 512"};
  m249.path = "out/a.o";
  records.push_back(m249);
  LogRecord m250 = marker(MARKER_INPUT_ARCHIVE_FAILED);
  m250.message = "Cannot read";
  records.push_back(m250);
  LogRecord m251 = marker(MARKER_JOB_PATH_FAILED);
  m251.path = "/no/such";
  records.push_back(m251);
  records.push_back(marker(MARKER_JOB_FAILED));
  // A job-failed marker with no job ID carries a job name instead, for a job that has no ID.
  LogRecord unnamed = marker(MARKER_JOB_FAILED);
  unnamed.job_id = NO_JOB_ID;
  unnamed.job_name = "waiting job";
  records.push_back(unnamed);
  LogRecord end = job_record(LOG_END_JOB, 0);
  end.time = {1700000100, 1};
  // The extra high bit shows that flag bits other than LOG_JOB_FAILED_FLAG round-trip unchanged.
  end.job_flags = LOG_JOB_FAILED_FLAG | 0x8000;
  records.push_back(end);
  records.push_back(marker(MARKER_PROTOCOL_ERROR));
  records.push_back(marker(MARKER_CONNECTION_ERROR));
  return records;
}

LogRecord first_hop() {
  LogRecord hop;
  hop.kind = LOG_HOP;
  // This URL has 17 characters; with its terminator it is the 18 in the boundaries of
  // EveryFieldCutShortIsCorrupt.
  hop.name = "qn://builder:5017";
  hop.status = HOP_DIRECT;
  hop.address = std::string(16, '\x01');
  return hop;
}

// Reads a whole log; the records read and how the reading ended.
LogReadResult read_log(FILE* stream, bool wide, ConnectionLogHeader* header,
                       std::vector<LogRecord>* records) {
  // Reads the header, then records, until a result other than RECORD. A failed header returns at
  // once with no records.
  ConnectionLogReader reader;
  connection_log_reader_init(&reader, stream, text_encoding(wide));
  LogReadResult result = connection_log_read_header(&reader, header);
  if (result != LogReadResult::RECORD) return result;
  for (;;) {
    LogRecord record;
    result = connection_log_read_record(&reader, &record);
    if (result != LogReadResult::RECORD) return result;
    records->push_back(record);
  }
}

LogReadResult read_bytes(const std::string& bytes, bool wide, std::vector<LogRecord>* records) {
  test::save_fuzz_seed("connection_log", std::string(1, wide ? '\1' : '\0') + bytes);
  // fmemopen reads straight from the string's buffer without copying, so `bytes` must outlive the
  // stream.
  FILE* stream = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  // An empty input instead uses a writable memory stream that starts empty, so the reader meets
  // end of file at once.
  if (bytes.empty()) stream = fmemopen(nullptr, 1, "w+b");
  ConnectionLogHeader header;
  LogReadResult result = read_log(stream, wide, &header, records);
  std::fclose(stream);
  return result;
}

TEST_F(ConnectionLogTest, EveryRecordReadsBackWithItsFields) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    ConnectionLog log;
    ASSERT_TRUE(connection_log_create(&log, "job compile", "builder"));
    // `wide` is set before anything is written, so every text in the log uses one encoding.
    log.wide = wide;
    ASSERT_TRUE(connection_log_write_header(&log, 3, "qn://builder:5017"));
    ASSERT_TRUE(connection_log_write_first_hop(&log, first_hop()));
    std::vector<LogRecord> written = sample_records(wide);
    for (const LogRecord& record : written) ASSERT_TRUE(connection_log_write_record(&log, record));
    ASSERT_EQ(std::fflush(log.file->stream), 0);
    test::save_fuzz_seed("connection_log", std::string(1, wide ? '\1' : '\0') + file_bytes(log.file));
    // The writer left the position at the end; the reader uses the same FILE and must start from
    // the first byte.
    std::rewind(log.file->stream);

    ConnectionLogHeader header;
    std::vector<LogRecord> read;
    EXPECT_EQ(read_log(log.file->stream, wide, &header, &read), LogReadResult::END);
    EXPECT_EQ(header.connection_name, "builder");
    EXPECT_EQ(header.path_id, 3u);
    // The reader returns the first hop, written by connection_log_write_first_hop, as record 0.
    written.insert(written.begin(), first_hop());
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i], written[i]) << "record " << i << " kind " << int(written[i].kind);
    }
  }
}

// Encodes a header, the first hop, the start of job 7 and then `records`.
std::string encoded_log(const std::vector<LogRecord>& records, bool wide) {
  // The layout matches what connection_log_write_header and connection_log_write_first_hop
  // produce, followed by the start of job 7 so later job records are valid.
  LogBytes bytes(text_encoding(wide));
  bytes.byte_string("builder");
  bytes.u32(3);
  log_record_encode(first_hop(), &bytes);
  log_record_encode(sample_records(wide)[0], &bytes);
  for (const LogRecord& record : records) log_record_encode(record, &bytes);
  return {bytes.bytes().begin(), bytes.bytes().end()};
}

TEST_F(ConnectionLogTest, EveryFieldCutShortIsCorrupt) {
  for (bool wide : {false, true}) {
    for (const LogRecord& record : sample_records(wide)) {
      std::string whole = encoded_log({record}, wide);
      std::string before = encoded_log({}, wide);
      // Each length cuts inside the added record. A cut exactly at before.size() ends at a record
      // boundary, reads as END, and is skipped.
      for (size_t length = before.size() + 1; length < whole.size(); ++length) {
        std::vector<LogRecord> records;
        EXPECT_EQ(read_bytes(whole.substr(0, length), wide, &records), LogReadResult::CORRUPT)
            << "kind " << int(record.kind) << " cut at " << length - before.size();
      }
    }
    // The header, the first hop and the start, cut anywhere but at the end of one of them;
    // this includes a header without its path number and a hop that has only its URL.
    std::string header = encoded_log({}, wide);
    // The first boundary is "builder" with its terminator (8) plus the 4-byte path number. The
    // second adds the first hop: a kind byte, the 18-byte URL, two 4-byte fields and the 16-byte
    // address.
    const size_t boundaries[] = {12, 12 + 1 + 18 + 4 + 4 + 16};
    // Length 0 is included, so an empty file is CORRUPT. The loop stops before header.size(), the
    // clean end after the start record.
    for (size_t length = 0; length < header.size(); ++length) {
      if (length == boundaries[0] || length == boundaries[1]) continue;
      std::vector<LogRecord> records;
      EXPECT_EQ(read_bytes(header.substr(0, length), wide, &records), LogReadResult::CORRUPT)
          << "header cut at " << length;
    }
  }
}

// The reader takes the file a window at a time: records that straddle its reads, and a
// record longer than a whole window, come back whole; a record cut short past a read is corrupt.
TEST_F(ConnectionLogTest, RecordsLongerThanAReadComeBackWhole) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    std::vector<LogRecord> records;
    // Sizes on both sides of 65536 and up to 300000, three copies of each, make records start at
    // varied offsets and straddle or exceed reads.
    for (size_t size : {size_t{1}, size_t{70000}, size_t{65536}, size_t{3}, size_t{300000}}) {
      LogRecord long_text = marker(MARKER_CONNECTION_ERROR);
      long_text.error_text = std::string(size, 'x');
      for (int copy = 0; copy < 3; ++copy) records.push_back(long_text);
    }
    const std::string whole = encoded_log(records, wide);
    std::vector<LogRecord> read;
    ASSERT_EQ(read_bytes(whole, wide, &read), LogReadResult::END);
    // encoded_log also wrote the first hop and the start of job 7, which are read back first.
    records.insert(records.begin(), {first_hop(), sample_records(wide)[0]});
    ASSERT_EQ(read.size(), records.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], records[i]) << "record " << i;
    read.clear();
    // Dropping the last byte cuts the final 300000-character record, so the read must be CORRUPT,
    // not END.
    EXPECT_EQ(read_bytes(whole.substr(0, whole.size() - 1), wide, &read), LogReadResult::CORRUPT);
  }
}

TEST_F(ConnectionLogTest, BrokenRulesMakeTheLogCorrupt) {
  // with() changes a valid step start for job 7 and encodes it after the valid prefix. raw()
  // appends hand-made bytes to that prefix.
  auto with = [](auto change) {
    LogRecord r = job_record(LOG_STEP_START, 0);
    change(r);
    return encoded_log({r}, false);
  };
  std::string valid = encoded_log({}, false);
  auto raw = [&valid](std::string tail) { return valid + tail; };
  struct Case {
    const char* name;
    std::string bytes;
  };
  LogRecord hop = first_hop();
  hop.address = std::string(129, 'a');
  LogRecord poll_unknown_job = poll_record();
  poll_unknown_job.items.push_back(poll_item(POLL_RETURNED, 8, 0, 0, ""));
  LogRecord marker_unknown_job = marker(MARKER_JOB_FAILED);
  marker_unknown_job.job_id = 8;
  // A start with status 3 does not create job 8, so the end-job record for job 8 that follows it
  // is corrupt.
  LogRecord deferred = sample_records(false)[0];
  deferred.job_id = 8;
  deferred.status = 3;  // a failed start creates no job
  LogRecord after_failed_start = job_record(LOG_END_JOB, 0);
  after_failed_start.job_id = 8;
  const Case cases[] = {
      {"unknown kind 4", raw("\x04\x07")},
      {"unknown kind 27", raw("\x1b")},
      {"first byte 80", raw("\x80")},
      {"first byte FE", raw("\xfe")},
      {"marker FF FE", raw("\xff\xfe\xff\xfc")},
      {"marker FF FF FE", raw("\xff\xff\xfe\xfc")},
      {"marker code 253", raw(std::string("\xff\xff\xff\xfd", 4) + std::string(16, '\0'))},
      {"marker code 248", raw(std::string("\xff\xff\xff\xf8", 4) + std::string(16, '\0'))},
      {"step start status 6", with([](LogRecord& r) { r.status = 6; })},
      {"end job status 3",
       with([](LogRecord& r) { r = job_record(LOG_END_JOB, 3); })},
      {"devenv status 7",
       with([](LogRecord& r) { r = job_record(LOG_SET_DEVELOPMENT_ENVIRONMENT, 7); })},
      {"add output status 9", with([](LogRecord& r) { r = job_record(LOG_ADD_OUTPUT, 9); })},
      {"reset output status 5", with([](LogRecord& r) { r = job_record(LOG_RESET_OUTPUT, 5); })},
      {"output transfer status 6",
       with([](LogRecord& r) { r = job_record(LOG_OUTPUT_TRANSFER, 6); })},
      {"input transfer status 6",
       with([](LogRecord& r) { r = job_record(LOG_INPUT_TRANSFER, 6); })},
      {"execute status 10", with([](LogRecord& r) { r = job_record(LOG_EXECUTE, 10); })},
      {"start status 9", raw(std::string("\x00\x07\x00\x09\x00\x00\x00", 7) + std::string(32, 'x'))},
      {"execute mode 2", raw(std::string("\x0d\x07\x02\x01\x01", 5) + std::string(16, '\0'))},
      {"execute flag count 0", raw(std::string("\x0d\x07\x01\x00", 4) + std::string(16, '\0'))},
      {"hop type 6", raw(std::string("\x16url\0\x06\0\0\0", 9) + std::string(16, '\0'))},
      {"hop address 129 bytes", encoded_log({hop}, false)},
      {"poll item 18", raw("\x1a\x12\x0f")},
      {"job ID never started", with([](LogRecord& r) { r.job_id = 8; })},
      {"poll item for a job never started", encoded_log({poll_unknown_job}, false)},
      {"marker for a job never started", encoded_log({marker_unknown_job}, false)},
      {"job after a failed start", encoded_log({deferred, after_failed_start}, false)},
  };
  // Every case is read in narrow mode, the mode its bytes were built for.
  for (const Case& c : cases) {
    std::vector<LogRecord> records;
    EXPECT_EQ(read_bytes(c.bytes, false, &records), LogReadResult::CORRUPT) << c.name;
  }
}

TEST_F(ConnectionLogTest, LimitsThatAreStillValid) {
  LogRecord hop = first_hop();
  hop.address = std::string(128, 'a');
  // Status 8 also creates the job, so the end-job record for job 8 is valid here.
  LogRecord deferred = sample_records(false)[0];
  deferred.job_id = 8;
  deferred.status = 8;
  LogRecord end = job_record(LOG_END_JOB, 2);
  end.job_id = 8;
  // Status 0xFFFFFFFF on an environment record is still accepted.
  LogRecord environment = job_record(LOG_PREFIX_ENVIRONMENT, 0xFFFFFFFF);
  struct Case {
    const char* name;
    std::vector<LogRecord> records;
  };
  const Case cases[] = {
      {"hop address of 128 bytes", {hop}},
      {"a deferred start creates the job", {deferred, end}},
      {"environment status is not checked", {environment}},
      {"no records after the start", {}},
  };
  for (const Case& c : cases) {
    std::vector<LogRecord> records;
    EXPECT_EQ(read_bytes(encoded_log(c.records, false), false, &records), LogReadResult::END)
        << c.name;
    // Two more records than the case lists: the first hop and the start of job 7.
    EXPECT_EQ(records.size(), c.records.size() + 2) << c.name;
  }
}

TEST_F(ConnectionLogTest, FieldLayouts) {
  // Encodes one record alone, with no header, so the expected bytes below are that record only.
  auto encode = [](const LogRecord& r, bool wide) {
    LogBytes bytes(text_encoding(wide));
    log_record_encode(r, &bytes);
    return std::string(bytes.bytes().begin(), bytes.bytes().end());
  };
  LogRecord execute = job_record(LOG_EXECUTE, 0);
  execute.executable = log_text("c", TextEncoding::UTF16LE);
  LogRecord keep = job_record(LOG_ADD_OUTPUT, 0);
  keep.keep = true;
  keep.outputs = {log_text("o", TextEncoding::UTF16LE)};
  LogRecord narrow_keep = keep;
  narrow_keep.outputs = {"o"};
  LogRecord start = job_record(LOG_START_JOB, 4);
  start.error_code = 0x11;
  LogRecord ssh;
  ssh.kind = LOG_HOP;
  ssh.status = HOP_SSH;
  ssh.command_line = "ssh";
  ssh.command_line_length = 4;
  LogRecord item9 = poll_record();
  item9.items.push_back(poll_item(POLL_CHILD_REQUEST_ERROR, 7, 1, 2, "ab"));
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"wide mode 0 has one pad byte", encode(execute, true),
       "\x0d\x07\x00\x00\x00\x00"s "c\x00\x00\x00"s "\x00\x00"s "\x00\x00\x00\x00"s},
      {"narrow mode 0 has none", encode(job_record(LOG_EXECUTE, 0), false),
       "\x0d\x07\x00\x00\x00\x00"s "\x00\x00\x00\x00"s},
      {"wide keep mark replaces the end", encode(keep, true),
       "\x09\x07o\x00\x00\x00\xff\xfe\x00\x00\x00\x00"s},
      {"narrow keep mark", encode(narrow_keep, false), "\x09\x07o\x00\xff\x00\x00\x00\x00"s},
      {"start status 4: code before the time", encode(start, false),
       "\x00\x07\x00\x04\x00\x00\x00\x11\x00\x00\x00"s + std::string(8, '\0') + "\x00"s +
           "\x00\x00\x00\x00"s + "\x00"s},
      {"ssh command line length counts its 0", encode(ssh, false),
       "\x16\x00\x05\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00ssh\x00"s},
      {"item 9: text length before the elapsed time, no terminator", encode(item9, false),
       "\x1a\x09\x07\x02"s + "\x01\x00\x00\x00\x00\x00\x00\x00"s + "\x02\x00\x00\x00"s + "ab\x0f"s},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST_F(ConnectionLogTest, FailureCutsAnUnansweredRequestAway) {
  ConnectionLog log;
  ASSERT_TRUE(connection_log_create(&log, "job", "builder"));
  ASSERT_TRUE(connection_log_write_header(&log, 1, "qn://builder"));
  LogRecord hop = first_hop();
  ASSERT_TRUE(connection_log_write_first_hop(&log, hop));
  ASSERT_TRUE(connection_log_write_record(&log, sample_records(false)[0]));
  // A step start sent whose answer never came.
  const uint8_t request[] = {LOG_STEP_START, 7};
  const uint8_t placeholder[] = {0, 0, 0, 0};
  ASSERT_TRUE(connection_log_begin_request(&log, request, placeholder));
  // A connection marker while the request is out drops the request, so only the hop, the start and
  // this marker are read back.
  ASSERT_TRUE(connection_log_write_connection_marker(&log, MARKER_CONNECTION_ERROR,
                                                     {1700000000, 0}, 104, "reset by peer"));
  ASSERT_EQ(std::fflush(log.file->stream), 0);
  std::vector<LogRecord> records;
  EXPECT_EQ(read_bytes(file_bytes(log.file), false, &records), LogReadResult::END);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].kind, LOG_START_JOB);
  EXPECT_EQ(records[2].kind, LOG_MARKER);
  EXPECT_EQ(records[2].marker_code, MARKER_CONNECTION_ERROR);
  EXPECT_EQ(records[2].error_code, 104u);
  EXPECT_EQ(records[2].error_text, "reset by peer");
}

void ConnectionLogTest::open_with_request_out(ConnectionLog* log) {
  ASSERT_TRUE(connection_log_create(log, "job", "builder"));
  ASSERT_TRUE(connection_log_write_header(log, 1, "qn://builder"));
  ASSERT_TRUE(connection_log_write_first_hop(log, first_hop()));
  // The request must be held as its own record before any job marker is written, because the tests
  // below depend on the markers being held behind it.
  ASSERT_TRUE(connection_log_write_record(log, sample_records(false)[0]));
  static const uint8_t request[] = {LOG_RESET_OUTPUT, 7};
  static const uint8_t placeholder[] = {0, 0, 0, 0};
  ASSERT_TRUE(connection_log_begin_request(log, request, placeholder));
}

TEST_F(ConnectionLogTest, AJobMarkerHeldBehindARequestSurvivesAConnectionFailure) {
  ConnectionLog log;
  open_with_request_out(&log);
  // A job marker written while the request is out is held back rather than written straight away.
  ASSERT_TRUE(connection_log_write_job_marker(&log, marker(MARKER_JOB_FAILED)));
  // The answer never comes: the request is cut away, the marker stays.
  ASSERT_TRUE(connection_log_write_connection_marker(&log, MARKER_PROTOCOL_ERROR, {}, 0, "x"));
  ASSERT_EQ(std::fflush(log.file->stream), 0);
  std::vector<LogRecord> records;
  EXPECT_EQ(read_bytes(file_bytes(log.file), false, &records), LogReadResult::END);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2], marker(MARKER_JOB_FAILED));
  EXPECT_EQ(records[3].marker_code, MARKER_PROTOCOL_ERROR);
}

TEST_F(ConnectionLogTest, MarkersWhileARequestIsOutFollowItsAnswer) {
  ConnectionLog log;
  open_with_request_out(&log);
  // The job fails (twice over) while the request is out; then its real answer comes, and is
  // kept: it may carry what other jobs did.
  ASSERT_TRUE(connection_log_write_job_marker(&log, marker(MARKER_JOB_FAILED)));
  ASSERT_TRUE(connection_log_write_job_marker(&log, marker(MARKER_JOB_FAILED)));
  // The answer's status 4 replaces the placeholder, so record 2 is a reset output with status 4,
  // followed by the held markers in order.
  const uint8_t answer[] = {4, 0, 0, 0};
  ASSERT_TRUE(connection_log_append(&log, answer));
  ASSERT_TRUE(connection_log_commit(&log));
  // The next request is logged as usual.
  const uint8_t request[] = {LOG_RESET_OUTPUT, 7};
  const uint8_t placeholder[] = {0, 0, 0, 0};
  // With nothing held any more, the second request and its answer follow directly as record 5.
  ASSERT_TRUE(connection_log_begin_request(&log, request, placeholder));
  const uint8_t next_answer[] = {0, 0, 0, 0};
  ASSERT_TRUE(connection_log_append(&log, next_answer));
  ASSERT_TRUE(connection_log_commit(&log));
  ASSERT_EQ(std::fflush(log.file->stream), 0);
  std::vector<LogRecord> records;
  EXPECT_EQ(read_bytes(file_bytes(log.file), false, &records), LogReadResult::END);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2], job_record(LOG_RESET_OUTPUT, 4));
  EXPECT_EQ(records[3], marker(MARKER_JOB_FAILED));
  EXPECT_EQ(records[4], marker(MARKER_JOB_FAILED));
  EXPECT_EQ(records[5], job_record(LOG_RESET_OUTPUT, 0));
}

TEST_F(ConnectionLogTest, MarkersHeldBehindARequestNeverAnsweredStayInTheLog) {
  ConnectionLog log;
  open_with_request_out(&log);
  ASSERT_TRUE(connection_log_write_job_marker(&log, marker(MARKER_JOB_FAILED)));
  // The log is handed over with the request still out: its placeholder completes it.
  ASSERT_TRUE(connection_log_finish(&log));
  ASSERT_EQ(std::fflush(log.file->stream), 0);
  std::vector<LogRecord> records;
  EXPECT_EQ(read_bytes(file_bytes(log.file), false, &records), LogReadResult::END);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2], job_record(LOG_RESET_OUTPUT, 0));
  EXPECT_EQ(records[3], marker(MARKER_JOB_FAILED));
}

TEST_F(ConnectionLogTest, FailedWriteIsReportedWithTheConnectionName) {
  test::CapturedMessages messages;
  ConnectionLog log;
  ASSERT_TRUE(connection_log_create(&log, "job", "builder"));
  int error = 0;
  // The file is reopened read-only, so the header write fails with EBADF and the failure is
  // reported once, naming the connection.
  ASSERT_TRUE(temp_file_reopen_read(log.file, &error));
  EXPECT_FALSE(connection_log_write_header(&log, 1, "qn://builder"));
  ASSERT_EQ(messages.texts().size(), 1u);
  EXPECT_EQ(messages.texts()[0], "Cannot write to the log for connection builder, error " +
                                      std::to_string(EBADF));
}

TEST_F(ConnectionLogTest, HeaderWithoutHopTypeIsCorrupt) {
  ConnectionLog log;
  ASSERT_TRUE(connection_log_create(&log, "job", "builder"));
  ASSERT_TRUE(connection_log_write_header(&log, 1, "qn://builder"));
  ASSERT_EQ(std::fflush(log.file->stream), 0);
  std::string bytes = file_bytes(log.file);
  // The bytes are the name, the path number, and the first hop's kind byte and URL with nothing
  // after them, which the reader rejects.
  EXPECT_EQ(bytes, std::string("builder\0\x01\0\0\0\x16qn://builder\0", 26));
  std::vector<LogRecord> records;
  EXPECT_EQ(read_bytes(bytes, false, &records), LogReadResult::CORRUPT);
}

TEST_F(ConnectionLogTest, SetKeepsEntriesInOrderAndRemovesTheirFiles) {
  ConnectionLogSet* set = connection_log_set_create(64);
  ASSERT_NE(set, nullptr);
  std::vector<std::string> paths;
  // 0x80 lacks the LOG_CONNECTION_WIDE bit, so only the second entry is wide.
  for (uint32_t flags : {0u, LOG_CONNECTION_WIDE, 0x80u}) {
    ConnectionLog log;
    ASSERT_TRUE(connection_log_create(&log, "job", "builder"));
    paths.push_back(log.file->path);
    ASSERT_TRUE(add_connection_log(set, log.file, flags));
    // Adding closes the writer's stream but leaves the file on disk.
    EXPECT_EQ(log.file->stream, nullptr);
    EXPECT_EQ(access(log.file->path, F_OK), 0);
  }
  ASSERT_EQ(set->entry_count, 3u);
  EXPECT_FALSE(set->entries[0].wide);
  EXPECT_TRUE(set->entries[1].wide);
  EXPECT_FALSE(set->entries[2].wide);
  // Each new entry starts with an empty job table.
  EXPECT_EQ(string_map_find(&set->entries[1].job_table, "job"), nullptr);
  EXPECT_EQ(set->open_file_budget, 64u);
  connection_log_set_destroy(set);
  // Destroying the set removed every entry's file.
  for (const std::string& path : paths) EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
}

}  // namespace
}  // namespace quorl
