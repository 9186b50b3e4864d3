/*
 * Drives an archive through gzip compression as a pull state machine. paxgz_writer_produce loops
 * over single steps, filling the input buffer with header blocks, file bytes, zero padding and
 * finally the trailer. It hands each file read or each output buffer to the driver as a
 * WriterRequest. The driver does the I/O and reports back through paxgz_writer_file_read or
 * paxgz_writer_output_written before calling produce again. paxgz_writer_core_start must come
 * first and paxgz_writer_core_finish last, whatever the outcome; paxgz_write_blocking is a
 * complete driver built on blocking reads and writes.
 */
#include "archive/paxgz_writer_core.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/descriptor.h"

namespace quorl {

namespace {

// Two blocks of zeros close the archive: 2 × 512 = 1024 bytes, fed to the compressor before it
// finishes.
constexpr uint32_t TRAILER_BYTES = 2 * PAXGZ_BLOCK;

// Indexed by failure code, so the order must match WRITER_HEADER_FAILED (0) through
// WRITER_INVALID_STATE (8).
constexpr const char* WRITER_MESSAGES[] = {
    "creating paxgz headers failed", "compression failed",     "file read failed",
    "archive write failed",          "file creation failed",   "file open failed",
    "archive request failed",        "file request failed",    "invalid paxgz writer state",
};


// Records a header build failure: EINVAL when the builder reports a bad state and ENOMEM for any
// other index, with the builder's name for that index as the detail.
void fail_header(PaxgzWriterCore* w, int index) {
  paxgz_writer_fail(w, WRITER_HEADER_FAILED, index == HEADER_BAD_STATE ? EINVAL : ENOMEM);
  error_text_set(&w->failure.detail, paxgz_writer_header_error_name(index));
}

// Free bytes after the pending input; input_size is already rounded down to whole blocks.
uint32_t input_room(const PaxgzWriterCore* w) { return w->input_size - w->input_end; }

// Appends at input_end and grows avail_in by the same count, so next_in plus avail_in stays equal
// to input plus input_end; a null `bytes` appends zeros. The caller must keep count within
// input_room.
void append_input(PaxgzWriterCore* w, const void* bytes, uint32_t count) {
  if (bytes == nullptr) {
    std::memset(w->input + w->input_end, 0, count);
  } else {
    std::memcpy(w->input + w->input_end, bytes, count);
  }
  w->input_end += count;
  w->zlib.avail_in += count;
}

// One deflate call over the pending input. No progress is not a failure.
bool compress(PaxgzWriterCore* w, int flush) {
  int result = deflate(&w->zlib, flush);
  if (result == Z_STREAM_END) {
    // Stream end is recorded so that produce hands out the remaining output and stops compressing.
    w->flags |= WRITER_STREAM_ENDED;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    paxgz_writer_fail(w, WRITER_COMPRESSION_FAILED, result);
    error_text_set(&w->failure.detail, w->zlib.msg != nullptr ? w->zlib.msg : zError(result));
    return false;
  }
  // Once zlib has consumed everything, input restarts at the buffer's start. With input left over
  // (the output filled first), input_end stays put so later appends still line up with next_in.
  if (w->zlib.avail_in == 0) {
    w->input_end = 0;
    w->zlib.next_in = w->input;
  }
  return true;
}

// Copies whole header blocks into the input, as many as fit.
void emit_headers(PaxgzWriterCore* w) {
  // Copies from header_position, with room masked down to whole blocks: 700 free bytes allow 512,
  // and fewer than 512 allow none. When the last block is copied, the header text is dropped and
  // the pending flag is cleared.
  size_t left = w->headers.size() - w->header_position;
  uint32_t room = input_room(w) & ~(PAXGZ_BLOCK - 1);
  uint32_t count = left < room ? uint32_t(left) : room;
  append_input(w, w->headers.data() + w->header_position, count);
  w->header_position += count;
  if (w->header_position == w->headers.size()) {
    w->headers.clear();
    w->header_position = 0;
    w->flags &= ~WRITER_HEADERS_PENDING;
  }
}

// Builds the entry's headers and takes ownership of fd: it is closed on failure or when there is
// no content to read, and kept open otherwise.
bool begin_entry(PaxgzWriterCore* w, const PaxgzEntry* entry, int fd) {
  std::span<const uint8_t> separator(reinterpret_cast<const uint8_t*>(w->separator.data()),
                                     w->separator.size());
  int index = 0;
  if (!build_entry_headers(&w->headers, *entry, separator, &w->extended_counter, &index)) {
    close_descriptor(fd);
    fail_header(w, index);
    return false;
  }
  w->flags |= WRITER_HEADERS_PENDING;
  // Only a regular file with content and a descriptor is read, up to the size its header promised.
  if (entry->is_file && entry->size > 0 && fd >= 0) {
    w->file_fd = fd;
    w->file_size = entry->size;
    w->file_total = 0;
    w->flags |= WRITER_FILE_OPEN;
  } else {
    close_descriptor(fd);
    // A file without a descriptor still owes the content its header promises.
    if (entry->is_file && entry->size > 0) w->zero_fill = (entry->size + PAXGZ_BLOCK - 1) & ~uint64_t(PAXGZ_BLOCK - 1);
  }
  return true;
}

// A false return from the callback fails the archive with code 5 and the callback's error. A null
// entry ends the entries and arms the 1024-byte trailer.
bool ask_next_entry(PaxgzWriterCore* w) {
  int fd = -1;
  const PaxgzEntry* entry = nullptr;
  int error = 0;
  if (!w->next_entry(w, &fd, &entry, &error)) {
    paxgz_writer_fail(w, WRITER_FILE_OPEN_FAILED, error);
    return false;
  }
  if (entry != nullptr) return begin_entry(w, entry, fd);
  w->flags |= WRITER_NO_MORE_ENTRIES;
  w->trailer_remaining = TRAILER_BYTES;
  return true;
}

// Appends as many owed zero bytes as fit; the rest waits until the full buffer has been
// compressed.
void append_zero_fill(PaxgzWriterCore* w) {
  uint32_t room = input_room(w);
  uint32_t count = w->zero_fill < room ? uint32_t(w->zero_fill) : room;
  append_input(w, nullptr, count);
  w->zero_fill -= count;
}

// The end of the archive: the trailer's zero bytes, then the compressor's last output.
bool produce_trailer(PaxgzWriterCore* w) {
  // Only the call that appends the trailer's last zero byte uses Z_FINISH. Finishing may take
  // several passes, each after an output buffer is written, until zlib reports stream end.
  uint32_t room = input_room(w);
  uint32_t count = w->trailer_remaining < room ? w->trailer_remaining : room;
  append_input(w, nullptr, count);
  w->trailer_remaining -= count;
  return compress(w, w->trailer_remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
}

// Hands out what zlib has written into the output buffer. If nothing was produced and the stream
// has ended, the writer is finished instead of asking for an empty write.
WriterRequest output_request(PaxgzWriterCore* w) {
  uint32_t produced = w->output_size - w->zlib.avail_out;
  if (produced == 0 && (w->flags & WRITER_STREAM_ENDED)) {
    w->flags |= WRITER_FINISHED;
    return {WriterAction::FINISHED, {}};
  }
  return {WriterAction::WRITE_OUTPUT, std::span<uint8_t>(w->output, produced)};
}

}  // namespace

// Resets the fields, initialises deflate inside the arena and queues the global and first-entry
// headers. Each failure path closes setup.first_fd.
bool paxgz_writer_core_start(PaxgzWriterCore* writer, const PaxgzWriterCoreSetup& setup) {
  writer->headers.clear();
  writer->header_position = 0;
  writer->extended_counter = 0;
  writer->separator.assign(reinterpret_cast<const char*>(setup.separator), setup.separator_length);
  writer->next_entry = setup.next_entry;
  writer->owner = setup.owner;
  writer->input = setup.input;
  // Rounded down to whole blocks: 65536 stays 65536, while 1000 becomes 512.
  writer->input_size = setup.input_size & ~(PAXGZ_BLOCK - 1);
  writer->input_end = 0;
  writer->output = setup.output;
  writer->output_size = setup.output_size;
  writer->file_fd = -1;
  writer->file_size = writer->file_total = writer->zero_fill = 0;
  writer->trailer_remaining = 0;
  writer->flags = 0;
  paxgz_failure_reset(&writer->failure);
  // Entry headers fall back to "/" here; the global header below still uses the setup's own bytes.
  if (writer->separator.empty()) writer->separator = "/";

  // Zeroed before the arena supplies zlib's allocation functions. Window bits 31 select a gzip
  // wrapper with a 15-bit window, and memory level 9 matches DEFLATE_ARENA_SIZE.
  std::memset(&writer->zlib, 0, sizeof writer->zlib);
  writer->arena.attach(&writer->zlib);
  int result =
      deflateInit2(&writer->zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) {
    paxgz_writer_fail(writer, WRITER_COMPRESSION_FAILED, result);
    error_text_set(&writer->failure.detail, writer->zlib.msg != nullptr ? writer->zlib.msg : zError(result));
    close_descriptor(setup.first_fd);
    return false;
  }
  // COMPRESSOR_READY lets paxgz_writer_core_finish call deflateEnd only after a successful init.
  writer->flags |= WRITER_COMPRESSOR_READY | WRITER_HEADERS_READY;
  writer->zlib.next_in = writer->input;
  writer->zlib.avail_in = 0;
  writer->zlib.next_out = writer->output;
  writer->zlib.avail_out = writer->output_size;

  // A global header is built only when an encoding or a separator is given.
  if (setup.encoding != nullptr || setup.separator_length != 0) {
    int index = 0;
    std::span<const uint8_t> separator(setup.separator, setup.separator_length);
    if (!build_global_header(&writer->headers, setup.encoding, separator, &index)) {
      close_descriptor(setup.first_fd);
      fail_header(writer, index);
      return false;
    }
    writer->flags |= WRITER_HEADERS_PENDING;
  }
  // With no first entry, the first produce pass asks next_entry.
  if (setup.first_entry == nullptr) return true;
  return begin_entry(writer, setup.first_entry, setup.first_fd);
}

// A failure code of 0 or above keeps returning FAILED, and a finished writer keeps returning
// FINISHED.
WriterRequest paxgz_writer_produce(PaxgzWriterCore* writer) {
  if (writer->failure.code >= 0) return {WriterAction::FAILED, {}};
  if (writer->flags & WRITER_FINISHED) return {WriterAction::FINISHED, {}};
  for (;;) {
    bool ok = true;
    // A full output buffer or an ended stream goes to the driver before any more input work.
    if (writer->zlib.avail_out == 0 || (writer->flags & WRITER_STREAM_ENDED))
      return output_request(writer);
    // Input is compressed only once the buffer is full, so no step tries to append to a buffer
    // with no room.
    if (writer->zlib.avail_in > 0 && writer->input_end == writer->input_size) {
      ok = compress(writer, Z_NO_FLUSH);
    } else if (writer->zero_fill > 0) {
      append_zero_fill(writer);
    } else if (writer->flags & WRITER_HEADERS_PENDING) {
      emit_headers(writer);
    } else if (writer->flags & WRITER_FILE_OPEN) {
      uint64_t left = writer->file_size - writer->file_total;
      uint32_t room = input_room(writer);
      uint32_t count = left < room ? uint32_t(left) : room;
      // The span is the free input, clamped to the bytes the header still promises. With 100 bytes
      // left and 4096 free, it is 100 bytes, so a file that grew is cut there.
      return {WriterAction::READ_FILE,
              std::span<uint8_t>(writer->input + writer->input_end, count)};
    } else if (!(writer->flags & WRITER_NO_MORE_ENTRIES)) {
      ok = ask_next_entry(writer);
    } else {
      ok = produce_trailer(writer);
    }
    if (!ok) return {WriterAction::FAILED, {}};
  }
}

// Counts the bytes the driver read into the READ_FILE span. The file stays open while more is
// expected and fewer than file_size bytes have arrived.
void paxgz_writer_file_read(PaxgzWriterCore* writer, uint32_t count, DataEnd end) {
  writer->input_end += count;
  writer->zlib.avail_in += count;
  writer->file_total += count;
  if (end == DataEnd::MORE && writer->file_total < writer->file_size) return;
  // The content always matches the header: a file that shrank is filled with zeros, one that
  // grew is cut at the size the header announced.
  uint64_t padded = (writer->file_size + PAXGZ_BLOCK - 1) & ~uint64_t(PAXGZ_BLOCK - 1);
  // Example: a size of 1000 pads to 1024. If 1000 bytes were read, 24 zeros are owed; if the file
  // ended at 600, 424 are owed.
  writer->zero_fill = padded - writer->file_total;
  close_descriptor(writer->file_fd);
  writer->file_fd = -1;
  writer->flags &= ~WRITER_FILE_OPEN;
}

// Makes the whole output buffer free again. When the stream has ended and the trailer is all
// consumed, the buffer just written was the last one.
void paxgz_writer_output_written(PaxgzWriterCore* writer) {
  writer->zlib.next_out = writer->output;
  writer->zlib.avail_out = writer->output_size;
  if ((writer->flags & WRITER_STREAM_ENDED) && writer->trailer_remaining == 0)
    writer->flags |= WRITER_FINISHED;
}

void paxgz_writer_fail(PaxgzWriterCore* writer, int code, int error) {
  paxgz_failure_set(&writer->failure, code, error);
}

// Frees the header buffer's memory by swapping it with an empty string. Clearing COMPRESSOR_READY
// keeps deflateEnd from running twice.
void paxgz_writer_core_finish(PaxgzWriterCore* writer) {
  close_descriptor(writer->file_fd);
  writer->file_fd = -1;
  writer->flags &= ~WRITER_FILE_OPEN;
  std::string().swap(writer->headers);
  if (writer->flags & WRITER_COMPRESSOR_READY) {
    deflateEnd(&writer->zlib);
    writer->flags &= ~WRITER_COMPRESSOR_READY;
  }
}

const char* paxgz_writer_core_error_text(const PaxgzWriterCore* writer, int level) {
  return paxgz_failure_text(writer->failure, WRITER_MESSAGES, "unknown paxgz writer error", level);
}

// Codes 0 through 8 return the recorded error; any other code gives 0.
int paxgz_writer_core_error_number(const PaxgzWriterCore* writer) {
  return writer->failure.code >= 0 && writer->failure.code <= WRITER_INVALID_STATE ? writer->failure.error : 0;
}

// Answers each request with a blocking read or write, and returns true only on FINISHED.
bool paxgz_write_blocking(PaxgzWriterCore* writer, int out_fd) {
  for (;;) {
    WriterRequest request = paxgz_writer_produce(writer);
    switch (request.action) {
      case WriterAction::FINISHED: return true;
      case WriterAction::FAILED: return false;
      case WriterAction::READ_FILE: {
        ssize_t got = read(writer->file_fd, request.span.data(), request.span.size());
        // An interrupted read retries the same request.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return paxgz_writer_fail(writer, WRITER_FILE_READ_FAILED, errno), false;
        // A read of 0 bytes reports the end, so a file that shrank is zero-filled up to its
        // announced size.
        paxgz_writer_file_read(writer, uint32_t(got), got == 0 ? DataEnd::ENDED : DataEnd::MORE);
        break;
      }
      case WriterAction::WRITE_OUTPUT: {
        int error = 0;
        // Each output buffer must be written whole before it is handed back.
        if (!write_all(out_fd, request.span.data(), request.span.size(), &error)) {
          return paxgz_writer_fail(writer, WRITER_ARCHIVE_WRITE_FAILED, error), false;
        }
        paxgz_writer_output_written(writer);
        break;
      }
    }
  }
}

}  // namespace quorl
