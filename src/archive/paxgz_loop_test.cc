// The writer and the reader on a real event loop, joined by a pipe.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_reader.h"
#include "archive/paxgz_test_support.h"
#include "archive/paxgz_writer.h"
#include "runtime/descriptor.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// Holds all state shared by the writer's and reader's callbacks, which reach it through their
// owner pointers; buffers 0 and 1 serve the writer and 2 and 3 the reader. entry is reused for
// every file, so the pointer handed to the writer stays valid only until the next call.
struct Pair {
  PaxgzWriter writer;
  PaxgzReader reader;
  Stream output;
  Stream archive;
  std::vector<uint8_t> buffers[4];
  std::vector<std::pair<std::string, std::string>> files;
  size_t next = 0;
  PaxgzEntry entry{};
  PaxgzExtractor extractor;
  bool writer_done = false, reader_done = false;
  int writer_code = -1, reader_code = -1;
  std::string reader_detail;
};

// Valid because every setup here passes the Pair as owner.
Pair* of(PaxgzWriter* w) { return static_cast<Pair*>(w->owner); }
Pair* of(PaxgzReader* r) { return static_cast<Pair*>(r->owner); }

// Reports the end of the files by returning true with a null entry. Otherwise it copies the next
// file into a memfd and rewinds it, so the writer reads the content from offset 0.
bool next_entry(PaxgzWriter* w, int* fd, const PaxgzEntry** entry, int* error) {
  Pair* p = of(w);
  *entry = nullptr;
  if (p->next == p->files.size()) return true;
  const auto& [name, content] = p->files[p->next++];
  p->entry = PaxgzEntry{};
  p->entry.name = name.data();
  p->entry.name_length = uint32_t(name.size());
  p->entry.mode = 0644;
  p->entry.size = content.size();
  p->entry.is_file = 1;
  *fd = memfd_create("content", MFD_CLOEXEC);
  if (*fd < 0 || write(*fd, content.data(), content.size()) != ssize_t(content.size())) return (*error = EIO), false;
  lseek(*fd, 0, SEEK_SET);
  *entry = &p->entry;
  return true;
}

// Records the core's failure code before finishing; returning PENDING means the test reads the
// outcome from writer_code, not from the loop's result.
Flow writer_failed(PaxgzWriter* w) {
  of(w)->writer_code = w->core.failure.code;
  paxgz_writer_finish(w);
  return Flow::PENDING;
}

// Checks for a finished archive first, so paxgz_writer_continue is never called after the end.
Flow writer_more(PaxgzWriter* w) {
  if (paxgz_writer_finished(w)) {
    of(w)->writer_done = true;
    paxgz_writer_finish(w);
    return Flow::PENDING;
  }
  Flow flow = paxgz_writer_continue(w);
  return flow == Flow::FAILED ? writer_failed(w) : flow;
}

// The level-1 error text is kept as detail for the failure message.
Flow reader_failed(PaxgzReader* r) {
  of(r)->reader_code = r->core.failure.code;
  const char* detail = paxgz_reader_error_text(r, 1);
  of(r)->reader_detail = detail ? detail : "";
  paxgz_reader_finish(r);
  return Flow::PENDING;
}

Flow reader_more(PaxgzReader* r) {
  Flow flow = paxgz_reader_continue(r);
  return flow == Flow::FAILED ? reader_failed(r) : flow;
}

// reader_done becomes true only when the extractor also finishes without error.
Flow reader_end(PaxgzReader* r) {
  int error = 0;
  of(r)->reader_done = extractor_finish(&of(r)->extractor, &error);
  paxgz_reader_finish(r);
  return Flow::PENDING;
}

bool create(PaxgzReader* r, const PaxgzHeader& header, int* fd, int* error) {
  return extractor_create_entry(&of(r)->extractor, header, fd, error);
}

// Starts the reader on `read_fd` (pollable when a pipe) and runs the loop.
void start_reader(Pair* p, EventLoop* loop, int read_fd, bool pollable) {
  p->archive = Stream();
  p->archive.fd = read_fd;
  p->archive.flags = pollable ? STREAM_POLLABLE : 0;
  PaxgzReaderSetup setup{loop, &p->reader, create, reader_more, reader_more, reader_failed, reader_end, nullptr,
                         &p->archive, p->buffers[2].data(), p->buffers[3].data(), p, 65536, 65536};
  if (paxgz_reader_start(setup) == Flow::FAILED) (void)reader_failed(&p->reader);
}

struct Starter {
  Stream stream;
  Pair* pair;
  int read_fd, write_fd;
};

// The starter stream has no descriptor; its completion runs once the loop is running. It then
// removes itself and starts the reader on the pipe's read end and the writer on its write end,
// both inside the running loop.
Flow start_both(Stream* stream) {
  auto* s = static_cast<Starter*>(stream->owner);
  Pair* p = s->pair;
  EventLoop* loop = stream->loop;
  stream_close(stream);
  start_reader(p, loop, s->read_fd, true);
  p->output = Stream();
  p->output.fd = s->write_fd;
  p->output.flags = STREAM_POLLABLE;
  PaxgzWriterSetup setup{loop, &p->writer, nullptr, next_entry, writer_more, writer_more, writer_failed,
                         &p->output, p->buffers[0].data(), p->buffers[1].data(), "UTF-8",
                         reinterpret_cast<const uint8_t*>("/"), 1, p, 65536, 65525, -1};
  Flow flow = paxgz_writer_start(setup);
  return flow == Flow::FAILED ? writer_failed(&p->writer) : flow;
}

std::unique_ptr<Pair> make_pair() {
  auto p = std::make_unique<Pair>();
  for (auto& buffer : p->buffers) buffer.resize(65536);
  return p;
}

TEST(PaxgzLoop, WriterAndReaderThroughAPipe) {
  TempDir dir;
  auto p = make_pair();
  // The bytes come from a linear congruential generator with seed 7, taking bits 24 to 31 of each
  // state; the first state is 3429651764, which gives byte 204. At 300000 bytes the file spans
  // several 65536-byte buffers.
  std::string big(300000, '\0');
  uint32_t state = 7;
  for (char& c : big) c = char((state = state * 1103515245 + 12345) >> 24);
  p->files = {{"a", "alpha"}, {"empty", ""}, {"big", big}, {"block", std::string(512, 'b')}};
  int error = 0;
  ASSERT_TRUE(extractor_open(&p->extractor, dir.path().c_str(), nullptr, nullptr, &error));
  int fds[2];
  // Both ends are non-blocking, so the loop polls them instead of blocking on a full or empty
  // pipe.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Starter starter{Stream(), p.get(), fds[0], fds[1]};
  starter.stream.flags = STREAM_NO_FD;
  starter.stream.mode = MODE_READ;
  starter.stream.owner = &starter;
  starter.stream.on_complete = start_both;
  Stream* streams[] = {&starter.stream, nullptr};
  ASSERT_TRUE(event_loop_run(streams, nullptr, &error)) << error;
  extractor_close(&p->extractor);
  EXPECT_TRUE(p->writer_done) << p->writer_code;
  EXPECT_TRUE(p->reader_done) << p->reader_code << " " << p->reader_detail;
  for (const auto& [name, content] : p->files) EXPECT_EQ(read_file(dir / name), content) << name;
}

Flow start_reader_only(Stream* stream) {
  auto* s = static_cast<Starter*>(stream->owner);
  EventLoop* loop = stream->loop;
  stream_close(stream);
  start_reader(s->pair, loop, s->read_fd, false);
  return Flow::PENDING;
}

TEST(PaxgzLoop, ReaderReportsATruncatedArchiveFile) {
  TempDir dir;
  auto p = make_pair();
  // Only one zero block follows the padded data, so the gzip stream ends before the two zero
  // blocks that close a tar archive.
  std::string raw = entry_blocks(TestEntry{"", "f", "", "", "", '0', "data"}) + padded("data") + std::string(512, '\0');
  write_file(dir / "cut.tgz", gzip(raw));
  mkdir((dir / "out").c_str(), 0755);
  int error = 0;
  ASSERT_TRUE(extractor_open(&p->extractor, (dir / "out").c_str(), nullptr, nullptr, &error));
  // A regular file, so start_reader_only marks the archive stream as not pollable.
  Starter starter{Stream(), p.get(), open((dir / "cut.tgz").c_str(), O_RDONLY | O_CLOEXEC), -1};
  starter.stream.flags = STREAM_NO_FD;
  starter.stream.mode = MODE_READ;
  starter.stream.owner = &starter;
  starter.stream.on_complete = start_reader_only;
  Stream* streams[] = {&starter.stream, nullptr};
  ASSERT_TRUE(event_loop_run(streams, nullptr, &error));
  extractor_close(&p->extractor);
  // reader_end never ran, because the reader failed first.
  EXPECT_FALSE(p->reader_done);
  EXPECT_EQ(p->reader_code, READER_UNEXPECTED_END);
  EXPECT_STREQ(paxgz_reader_error_text(&p->reader, 0), "unexpected end of file");
  // The file's content came whole, but the archive never said the entry was over: nothing of
  // it is left, not even under its temporary name.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorl::test

namespace quorl::test {
namespace {

TEST(PaxgzLoop, WriterStartedWithoutALoopRunsOnThePreparedStreams) {
  // The way a report is written when no loop runs yet: start first, then run the streams.
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;
  } rows[] = {{{{"report.txt", std::string(100000, 'r')}, {"b", "bee"}}}, {{}}};
  for (const Row& row : rows) {
    TempDir dir;
    auto p = make_pair();
    p->files = row.files;
    p->output = Stream();
    p->output.fd = open((dir / "out.tgz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // No loop is passed; the writer prepares its streams, which the loop then gets from
    // paxgz_writer_prepared_streams.
    PaxgzWriterSetup setup{nullptr, &p->writer, nullptr, next_entry, writer_more, writer_more, writer_failed,
                           &p->output, p->buffers[0].data(), p->buffers[1].data(), "UTF-8",
                           reinterpret_cast<const uint8_t*>("/"), 1, p.get(), 65536, 8192, -1};
    ASSERT_NE(paxgz_writer_start(setup), Flow::FAILED);
    Stream* streams[3];
    paxgz_writer_prepared_streams(&p->writer, streams);
    int error = 0;
    ASSERT_TRUE(event_loop_run(streams, nullptr, &error)) << error;
    EXPECT_TRUE(p->writer_done) << p->writer_code;
    // Reading also extracts into the temporary directory, which is where the content checks below
    // look.
    ReadResult read = read_archive(read_file(dir / "out.tgz"), dir.path());
    ASSERT_TRUE(read.ok) << read.detail;
    EXPECT_EQ(read.headers.size(), row.files.size());
    for (const auto& [name, content] : row.files) EXPECT_EQ(read_file(dir / name), content);
  }
}

}  // namespace
}  // namespace quorl::test
