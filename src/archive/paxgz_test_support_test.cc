// Implementation of the archive test helpers (compiled into the test program only).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/paxgz_test_support.h"
#include "support/fuzz_seed.h"

namespace quorl::test {

namespace {

// Writer owner used by write_archive, which walks the caller's entries in order. `current` holds
// the entry handed out last, so the pointer given to the writer stays valid until the next call
// overwrites it.
struct EntrySource {
  const std::vector<TestEntry>* entries;
  size_t next = 0;
  PaxgzEntry current{};
};

// The result borrows the string buffers of `t`, which must outlive it. The size comes from
// size_override when that is set, so a test can claim 100 bytes for 10 bytes of content. A type
// outside '0', '1', '2', '5' and '6' sets no kind flag.
PaxgzEntry to_entry(const TestEntry& t) {
  PaxgzEntry e{};
  e.name = t.name.data(); e.name_length = uint32_t(t.name.size());
  e.prefix = t.prefix.data(); e.prefix_length = uint32_t(t.prefix.size());
  e.link = t.link.data(); e.link_length = uint32_t(t.link.size());
  e.uname = t.uname.data(); e.uname_length = uint32_t(t.uname.size());
  e.gname = t.gname.data(); e.gname_length = uint32_t(t.gname.size());
  e.mode = t.mode; e.uid = t.uid; e.gid = t.gid;
  e.size = t.size_override != UINT64_MAX ? t.size_override : t.content.size();
  e.mtime_sec = t.mtime_sec; e.mtime_nsec = t.mtime_nsec;
  e.atime_sec = t.atime_sec; e.atime_nsec = t.atime_nsec;
  e.is_file = t.type == '0';
  e.is_hard_link = t.type == '1';
  e.is_symlink = t.type == '2';
  e.is_directory = t.type == '5';
  e.is_fifo = t.type == '6';
  return e;
}

// The content goes into an anonymous memory file so the writer can read it with read() as it would
// a disk file. The rewind is needed because write leaves the offset at the end. The function
// returns -1 on failure.
int content_fd(const std::string& content) {
  int fd = memfd_create("content", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, content.data(), content.size()) != ssize_t(content.size())) return close(fd), -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Returning true with a null entry tells the writer that the entries are done. Only regular files
// with nonzero size get a descriptor, and every other entry gets -1.
bool next_test_entry(PaxgzWriterCore* writer, int* fd, const PaxgzEntry** entry, int* error) {
  auto* source = static_cast<EntrySource*>(writer->owner);
  *entry = nullptr;
  *fd = -1;
  if (source->next == source->entries->size()) return true;
  const TestEntry& t = (*source->entries)[source->next++];
  source->current = to_entry(t);
  if (source->current.is_file && source->current.size > 0) {
    *fd = content_fd(t.content);
    if (*fd < 0) return (*error = errno), false;
  }
  *entry = &source->current;
  return true;
}

struct ReadContext {
  ReadResult* result;
  PaxgzExtractor* extractor;  // null: list only
};

// The header is recorded before extraction, so the header of an entry that fails extraction is
// still in the result. When only listing, file data of nonzero size is written to /dev/null so the
// reader still consumes it.
bool record_entry(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd, int* error) {
  auto* context = static_cast<ReadContext*>(reader->owner);
  context->result->headers.push_back(header);
  if (context->extractor != nullptr) return extractor_create_entry(context->extractor, header, fd, error);
  *fd = header.type == PaxgzType::FILE && header.size > 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  return true;
}

// Extractor callback, whose owner is the ReadResult passed to extractor_open.
void record_output(void* owner, const std::string& path) {
  static_cast<ReadResult*>(owner)->outputs.push_back(path);
}

}  // namespace

// Drives the writer core synchronously. Each output span is appended to `archive` and its size is
// pushed to `chunks`, so tests can check chunking against output_size. Each read request is filled
// from the writer's current file descriptor.
WriteResult write_archive(const std::vector<TestEntry>& entries, const char* encoding, std::string separator,
                          uint32_t input_size, uint32_t output_size) {
  WriteResult result;
  EntrySource source{&entries};
  auto writer = std::make_unique<PaxgzWriterCore>();
  std::vector<uint8_t> input(input_size), output(output_size);
  PaxgzWriterCoreSetup setup{nullptr, -1, next_test_entry, input.data(), input_size, output.data(), output_size,
                             encoding, reinterpret_cast<const uint8_t*>(separator.data()),
                             uint32_t(separator.size()), &source};
  // Even after a failed start, finish is still called to release what start set up.
  if (!paxgz_writer_core_start(writer.get(), setup)) {
    result.code = writer->failure.code;
    paxgz_writer_core_finish(writer.get());
    return result;
  }
  for (;;) {
    WriterRequest request = paxgz_writer_produce(writer.get());
    if (request.action == WriterAction::FINISHED) {
      result.ok = true;
      break;
    }
    if (request.action == WriterAction::FAILED) break;
    if (request.action == WriterAction::WRITE_OUTPUT) {
      result.archive.append(reinterpret_cast<const char*>(request.span.data()), request.span.size());
      result.chunks.push_back(request.span.size());
      paxgz_writer_output_written(writer.get());
    } else {
      // A read error and a zero-byte read both end the file; a negative count is passed on as 0
      // bytes.
      ssize_t got = read(writer->file_fd, request.span.data(), request.span.size());
      paxgz_writer_file_read(writer.get(), uint32_t(got < 0 ? 0 : got),
                             got <= 0 ? DataEnd::ENDED : DataEnd::MORE);
    }
  }
  result.code = writer->failure.code;
  paxgz_writer_core_finish(writer.get());
  return result;
}

// windowBits 31 (15 plus 16) makes zlib write a gzip wrapper. The output is sized at deflateBound
// plus slack so that a single Z_FINISH call can complete, and total_out then trims it.
std::string gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = uInt(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// windowBits 31 makes zlib expect a gzip wrapper. The loop ends on any result other than Z_OK,
// which means Z_STREAM_END at the end of the first member or an error on bad or truncated input.
// Whatever was decoded up to that point is returned.
std::string gunzip(const std::string& compressed) {
  z_stream z{};
  inflateInit2(&z, 31);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = uInt(compressed.size());
  char buffer[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// An unknown type is replaced with '0' so the builder produces an ordinary header. The original
// flag is then written into the last block, and the checksum is redone because the flag byte is
// counted in it. Any extended-header blocks the builder emits come before that last block.
std::string entry_blocks(const TestEntry& entry) {
  TestEntry copy = entry;
  if (copy.type != '0' && copy.type != '1' && copy.type != '2' && copy.type != '5' && copy.type != '6') copy.type = '0';
  PaxgzEntry e = to_entry(copy);
  std::string out;
  uint32_t counter = 0;
  int index = 0;
  (void)build_entry_headers(&out, e, {reinterpret_cast<const uint8_t*>("/"), 1}, &counter, &index);
  auto* block = reinterpret_cast<uint8_t*>(out.data() + out.size() - PAXGZ_BLOCK);
  block[USTAR_TYPEFLAG] = uint8_t(entry.type);
  store_checksum(std::span<uint8_t, PAXGZ_BLOCK>(block, PAXGZ_BLOCK));
  return out;
}

// The size field is set apart from the length of `records`, so tests can build headers whose
// declared size does not match. The records follow, zero-padded to whole blocks.
std::string pax_blocks(char type, const std::string& records, uint64_t size_field) {
  std::string block(PAXGZ_BLOCK, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(block.data());
  std::memcpy(bytes, "pax.hdr", 7);
  std::memcpy(bytes + USTAR_MODE, "0000444", 7);
  (void)write_octal(std::span<uint8_t>(bytes + USTAR_SIZE, 12), 11, size_field);
  bytes[USTAR_TYPEFLAG] = uint8_t(type);
  std::memcpy(bytes + USTAR_MAGIC, "ustar\0" "00", 8);
  store_checksum(std::span<uint8_t, PAXGZ_BLOCK>(bytes, PAXGZ_BLOCK));
  return block + padded(records);
}

// The outer modulo gives an exact multiple, including empty content, no padding. With a 512-byte
// block, 600 bytes become 1024 and 512 bytes stay 512.
std::string padded(const std::string& content) {
  std::string out = content;
  out.append((PAXGZ_BLOCK - out.size() % PAXGZ_BLOCK) % PAXGZ_BLOCK, '\0');
  return out;
}

// Each NEED_INPUT gets at most `chunk` bytes, limited also by the span and by what remains. The
// portion that exhausts the archive is marked ENDED, and an empty archive is marked ENDED at once
// with 0 bytes.
ReadResult read_archive(const std::string& archive, const std::string& root, size_t chunk, uint32_t window_size) {
  // The fuzz target's first byte 0x0F: the block stream compressed as given, whole windows.
  if (std::getenv("QUORL_FUZZ_SEED_DIR") != nullptr) save_fuzz_seed("paxgz", std::string(1, '\x0f') + gunzip(archive));
  ReadResult result;
  PaxgzExtractor extractor;
  ReadContext context{&result, nullptr};
  if (!root.empty()) {
    if (!extractor_open(&extractor, root.c_str(), record_output, &result, &result.error)) return result;
    context.extractor = &extractor;
  }
  auto reader = std::make_unique<PaxgzReaderCore>();
  std::vector<uint8_t> window(window_size), input(65536);
  PaxgzReaderCoreSetup setup{record_entry, nullptr, window.data(), window_size, input.data(), 65536, &context};
  size_t fed = 0;
  bool ok = paxgz_reader_core_start(reader.get(), setup);
  while (ok) {
    ReaderRequest request = paxgz_reader_step(reader.get());
    if (request.action == ReaderAction::ENDED) break;
    if (request.action == ReaderAction::FAILED) {
      ok = false;
    } else if (request.action == ReaderAction::NEED_INPUT) {
      // Example: a 100000-byte archive with default sizes is fed as 65536 bytes (MORE) and then
      // 34464 bytes (ENDED).
      size_t count = std::min(std::min(chunk, request.span.size()), archive.size() - fed);
      std::memcpy(request.span.data(), archive.data() + fed, count);
      fed += count;
      paxgz_reader_input_added(reader.get(), uint32_t(count),
                               fed == archive.size() ? DataEnd::ENDED : DataEnd::MORE);
    } else {
      ssize_t put = write(reader->file_fd, request.span.data(), request.span.size());
      // A short write fails the reader, and the core is then told the write completed so that it
      // can act on the failure.
      if (put != ssize_t(request.span.size())) paxgz_reader_fail(reader.get(), READER_FILE_WRITE_FAILED, errno);
      paxgz_reader_file_written(reader.get());
    }
  }
  // Extraction is finished only after a successful read. Its failure is recorded in the reader as
  // a file-creation failure, so code, error and detail all come from the reader.
  if (ok && context.extractor != nullptr && !extractor_finish(&extractor, &result.error)) {
    paxgz_reader_fail(reader.get(), READER_FILE_CREATE_FAILED, result.error);
    ok = false;
  }
  result.ok = ok;
  result.code = reader->failure.code;
  // The error number and detail are reported only on failure.
  result.error = ok ? 0 : paxgz_reader_core_error_number(reader.get());
  const char* detail = paxgz_reader_core_error_text(reader.get(), 1);
  result.detail = ok || detail == nullptr ? "" : detail;
  // Copied before extractor_close, which runs even when the extractor was never opened.
  result.failed_path = extractor.failed_path;
  paxgz_reader_core_finish(reader.get());
  extractor_close(&extractor);
  return result;
}

}  // namespace quorl::test
