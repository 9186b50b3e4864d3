/*
 * Turns a gzip-compressed pax archive into entries and file contents without doing any I/O itself.
 * paxgz_reader_step loops over three jobs: inflating compressed input into the window, parsing
 * whole PAXGZ_BLOCK header blocks from it, and handing out spans of file content. It returns
 * whenever the driver must read input, write a span, or stop. The window indices, zlib's input
 * fields, file_remaining, skip_remaining and flags are the state shared across calls. A driver
 * calls paxgz_reader_core_start, optionally paxgz_reader_limit_expansion, then step repeatedly.
 * After each NEED_INPUT it reports with paxgz_reader_input_added, after each WRITE_FILE with
 * paxgz_reader_file_written, and it calls paxgz_reader_core_finish last; paxgz_read_blocking is
 * such a driver over read and write.
 */
#include "archive/paxgz_reader_core.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/descriptor.h"

namespace quorl {

namespace {

// Listed in the order of the READER_* failure codes 0 through 11 and passed to paxgz_failure_text
// with the recorded code, so a new code needs its message at the matching position.
constexpr const char* READER_MESSAGES[] = {
    "parsing paxgz headers failed", "decompression failed",      "file write failed",
    "archive read failed",          "file create failed",        "file machine create failed",
    "archive request failed",       "archive machine create failed", "file request failed",
    "invalid archive state",        "file time set failed",      "unexpected end of file",
};


// Zero bytes that pad `size` bytes of data to a whole block.
uint64_t padding_of(uint64_t size) { return (PAXGZ_BLOCK - size % PAXGZ_BLOCK) % PAXGZ_BLOCK; }

// Data and padding together; a size from a hostile record near 2^64 stays at the top instead of
// wrapping round to a few bytes (the rest of the stream is then data to pass over).
uint64_t data_with_padding(uint64_t size) {
  // The outer modulo turns a full block of padding into none: with 512-byte blocks, size 513 gives
  // 511, size 512 gives 0 and size 0 gives 0.
  uint64_t padding = padding_of(size);
  // Compared against the headroom left after the padding, so the sum is only formed when it cannot
  // overflow.
  return size > UINT64_MAX - padding ? UINT64_MAX : size + padding;
}

// Records the failure and builds the FAILED request with an empty span, so callers can return it
// in one statement.
ReaderRequest failed(PaxgzReaderCore* r, int code, int error) {
  paxgz_reader_fail(r, code, error);
  return {ReaderAction::FAILED, {}};
}

// Decompressed bytes not yet consumed; window_start never passes window_end.
uint32_t pending(const PaxgzReaderCore* r) { return r->window_end - r->window_start; }

void skip_owed(PaxgzReaderCore* r) {
  // Passes over only what the window holds now; the rest of skip_remaining waits for later
  // inflation. The cast is exact because the smaller value is at most pending, a uint32_t.
  uint32_t count = r->skip_remaining < pending(r) ? uint32_t(r->skip_remaining) : pending(r);
  r->window_start += count;
  r->skip_remaining -= count;
}

enum class HeaderOutcome { MORE, CONTENT, ENDED, FAILED };

// Runs the create_entry callback for the header just parsed. The descriptor it returns is kept
// only for a regular file with content; it is closed here in every other case. Returns CONTENT
// when file bytes follow, MORE when parsing can go on, and FAILED with code 4 and the callback's
// errno.
HeaderOutcome entry_created(PaxgzReaderCore* r) {
  const PaxgzHeader& header = r->parser.header;
  int fd = -1;
  int error = 0;
  if (!r->create_entry(r, header, &fd, &error)) {
    close_descriptor(fd);
    paxgz_reader_fail(r, READER_FILE_CREATE_FAILED, error);
    return HeaderOutcome::FAILED;
  }
  // For size 1000, file_remaining becomes 1000 and skip_remaining 24. The content is written
  // first, and the padding is then passed over by skip_owed once file_remaining reaches 0.
  if (header.type == PaxgzType::FILE && header.size > 0) {
    r->file_fd = fd;
    r->file_remaining = header.size;
    r->skip_remaining = padding_of(header.size);
    return HeaderOutcome::CONTENT;
  }
  close_descriptor(fd);
  // Data that follows a non-file entry (a pax hard link may carry some) is passed over.
  r->skip_remaining = data_with_padding(header.size);
  return HeaderOutcome::MORE;
}

// Parses the whole header blocks in the window.
HeaderOutcome parse_blocks(PaxgzReaderCore* r) {
  // Each pass first drops bytes still owed to skipping, then parses one whole block if there is
  // one.
  while (true) {
    skip_owed(r);
    // Returns MORE while skipping has used up the window or less than a full block is there; the
    // step function then inflates more.
    if (r->skip_remaining > 0 || pending(r) < PAXGZ_BLOCK) return HeaderOutcome::MORE;
    std::span<const uint8_t, PAXGZ_BLOCK> block(r->window + r->window_start, PAXGZ_BLOCK);
    // The block is consumed before it is parsed, so the next pass starts at the following block
    // whatever the outcome.
    r->window_start += PAXGZ_BLOCK;
    int index = 0;
    switch (parse_header_block(&r->parser, block, &index)) {
      case ParseStep::MORE: break;
      case ParseStep::END:
        // The flag makes paxgz_reader_step drop the rest of the window and read the compressed
        // stream to its end.
        r->flags |= READER_ARCHIVE_ENDED;
        return HeaderOutcome::ENDED;
      case ParseStep::FAILED:
        // Only the parser's out-of-memory index maps to ENOMEM; every other header problem maps to
        // EINVAL. The index also selects the detail text.
        paxgz_reader_fail(r, READER_HEADERS_FAILED, index == PARSE_NO_MEMORY ? ENOMEM : EINVAL);
        error_text_set(&r->failure.detail, paxgz_reader_header_error_name(index));
        return HeaderOutcome::FAILED;
      case ParseStep::ENTRY: {
        HeaderOutcome outcome = entry_created(r);
        // CONTENT and FAILED go back to the step function; MORE loops on to the next block, since
        // a non-file entry only set up bytes to skip.
        if (outcome != HeaderOutcome::MORE) return outcome;
        break;
      }
    }
  }
}

// One inflate call into the free end of the window.
bool decompress(PaxgzReaderCore* r) {
  // An empty window is rewound to its start; a window filled to its end has its leftover bytes
  // moved to the front. In between, inflate appends after window_end without moving anything.
  if (r->window_start == r->window_end) {
    r->window_start = r->window_end = 0;
  } else if (r->window_end == r->window_size) {
    // Only a partial header block can be left here: content is written before the window fills.
    std::memmove(r->window, r->window + r->window_start, pending(r));
    r->window_end = pending(r);
    r->window_start = 0;
  }
  // Kept so the compressed bytes this call consumed can be counted, and progress detected, after
  // inflate.
  uint32_t before_in = r->zlib.avail_in;
  r->zlib.next_out = r->window + r->window_end;
  r->zlib.avail_out = r->window_size - r->window_end;
  int result = inflate(&r->zlib, Z_NO_FLUSH);
  // inflate lowers avail_out by what it wrote, so this difference is the new byte count.
  uint32_t produced = r->window_size - r->window_end - r->zlib.avail_out;
  r->window_end += produced;
  r->compressed_total += before_in - r->zlib.avail_in;
  r->expanded_total += produced;
  if (r->expansion_ratio != 0) {
    // A few kilobytes may hold gigabytes of zeros: past the bound the archive is refused
    // before it fills the disk.
    const uint64_t ratio = r->expansion_ratio;
    // The division checks for overflow before multiplying. With ratio 64, allowance 1048576 and
    // 10000 compressed bytes read, the bound is 640000 + 1048576 = 1688576 expanded bytes. Ratios
    // large enough to overflow leave the bound at UINT64_MAX.
    const uint64_t scaled = r->compressed_total > (UINT64_MAX - r->expansion_allowance) / ratio
                                ? UINT64_MAX
                                : r->compressed_total * ratio + r->expansion_allowance;
    if (r->expanded_total > scaled) {
      paxgz_reader_fail(r, READER_DECOMPRESSION_FAILED, EFBIG);
      error_text_set(&r->failure.detail, EXPANSION_LIMIT_DETAIL);
      return false;
    }
  }
  // zlib returns Z_BUF_ERROR when it could make no progress, so it is not a failure here; a stall
  // is caught by the no-progress flags instead.
  if (result == Z_STREAM_END) {
    r->flags |= READER_COMPRESSED_ENDED;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    paxgz_reader_fail(r, READER_DECOMPRESSION_FAILED, EINVAL);
    error_text_set(&r->failure.detail, r->zlib.msg != nullptr ? r->zlib.msg : zError(result));
    return false;
  }
  // Once zlib has taken all the input, the buffer is rewound, so the next NEED_INPUT span starts
  // at the buffer's start and covers its whole size.
  if (r->zlib.avail_in == 0) {
    r->zlib.next_in = r->input;
    r->input_end = 0;
  }
  // Counts consecutive calls that neither produced nor consumed bytes. The first stall sets
  // NO_PROGRESS_1 and the second sets NO_PROGRESS_2. The third fails with code 1, and any progress
  // clears both flags.
  if (produced > 0 || r->zlib.avail_in != before_in) {
    r->flags &= ~(READER_NO_PROGRESS_1 | READER_NO_PROGRESS_2);
  } else if (r->flags & READER_NO_PROGRESS_2) {
    paxgz_reader_fail(r, READER_DECOMPRESSION_FAILED, EINVAL);
    error_text_set(&r->failure.detail, "archive reader buffer management error");
    return false;
  } else {
    r->flags |= (r->flags & READER_NO_PROGRESS_1) ? READER_NO_PROGRESS_2 : READER_NO_PROGRESS_1;
  }
  return true;
}

// Content is written once the window is full, the file's data is all there, or no more comes.
bool content_ready(const PaxgzReaderCore* r) {
  // Writing early when the window is full keeps compaction limited to partial header blocks. For a
  // 70000-byte file in a 4096-byte window, content is written each time the window fills, and the
  // final part is written once pending covers file_remaining.
  return pending(r) > 0 && (pending(r) >= r->file_remaining || r->window_end == r->window_size ||
                            (r->flags & READER_COMPRESSED_ENDED));
}

}  // namespace

// Every field is set here, so a reused or freshly allocated core starts from the same state.
bool paxgz_reader_core_start(PaxgzReaderCore* reader, const PaxgzReaderCoreSetup& setup) {
  reader->parser = PaxgzHeaderParser();
  reader->parser.check_encoding = setup.check_encoding;
  reader->parser.owner = setup.owner;
  reader->create_entry = setup.create_entry;
  reader->owner = setup.owner;
  reader->window = setup.window;
  reader->window_size = setup.window_size;
  reader->window_start = reader->window_end = 0;
  reader->input = setup.input;
  reader->input_size = setup.input_size;
  reader->input_end = 0;
  reader->file_fd = -1;
  reader->file_remaining = reader->skip_remaining = 0;
  reader->flags = 0;
  reader->compressed_total = reader->expanded_total = 0;
  reader->expansion_ratio = reader->expansion_allowance = 0;
  paxgz_failure_reset(&reader->failure);
  // Zeroing leaves avail_in at 0 and every zlib field defined before the arena is attached and
  // inflateInit2 reads the stream.
  std::memset(&reader->zlib, 0, sizeof reader->zlib);
  reader->arena.attach(&reader->zlib);
  reader->zlib.next_in = reader->input;
  // In zlib, 31 is 15 window bits plus 16, which selects the largest history window and expects a
  // gzip wrapper whose CRC and length are checked at the stream's end.
  int result = inflateInit2(&reader->zlib, 31);
  if (result != Z_OK) {
    paxgz_reader_fail(reader, READER_DECOMPRESSION_FAILED, result == Z_MEM_ERROR ? ENOMEM : EINVAL);
    error_text_set(&reader->failure.detail, reader->zlib.msg != nullptr ? reader->zlib.msg : zError(result));
    return false;
  }
  // This flag is the only thing that makes paxgz_reader_core_finish call inflateEnd, so a failed
  // start is not ended.
  reader->flags |= READER_DECOMPRESSOR_READY;
  return true;
}

ReaderRequest paxgz_reader_step(PaxgzReaderCore* reader) {
  // A recorded failure has a code of 0 or more; from then on every call returns FAILED without
  // touching the state.
  if (reader->failure.code >= 0) return {ReaderAction::FAILED, {}};
  for (;;) {
    if (reader->flags & READER_ARCHIVE_ENDED) {
      // The compressed stream is read to its own end and what it still holds is dropped: its
      // check value and length are then verified however the input was cut into reads, and a
      // stream cut short after the end blocks is refused like any other.
      reader->window_start = reader->window_end;
      if (reader->flags & READER_COMPRESSED_ENDED) return {ReaderAction::ENDED, {}};
    } else if (reader->file_remaining > 0) {
      // When content is not ready, control falls through to inflating more.
      if (content_ready(reader)) {
        uint32_t count = reader->file_remaining < pending(reader) ? uint32_t(reader->file_remaining)
                                                                  : pending(reader);
        return {ReaderAction::WRITE_FILE,
                std::span<uint8_t>(reader->window + reader->window_start, count)};
      }
    } else {
      switch (parse_blocks(reader)) {
        case HeaderOutcome::MORE: break;
        // Both outcomes loop back so the write branch or the end branch handles the new state at
        // once.
        case HeaderOutcome::CONTENT: continue;
        case HeaderOutcome::ENDED: continue;
        case HeaderOutcome::FAILED: return {ReaderAction::FAILED, {}};
      }
    }
    // The compressed stream ended while the archive still wanted header blocks or file content, so
    // the archive was cut short (code 11).
    if (reader->flags & READER_COMPRESSED_ENDED)
      return failed(reader, READER_UNEXPECTED_END, EINVAL);
    if (reader->zlib.avail_in == 0) {
      // Every reported byte has been inflated and the driver said no more will come, which is also
      // a truncated archive.
      if (reader->flags & READER_INPUT_ENDED) return failed(reader, READER_UNEXPECTED_END, EINVAL);
      // Only asked for while avail_in is 0, which after the rewind in decompress means the span
      // starts at the buffer's start.
      return {ReaderAction::NEED_INPUT, std::span<uint8_t>(reader->input + reader->input_end,
                                                           reader->input_size - reader->input_end)};
    }
    // One inflate per pass; the loop then re-examines the window it filled.
    if (!decompress(reader)) return {ReaderAction::FAILED, {}};
  }
}

void paxgz_reader_limit_expansion(PaxgzReaderCore* reader, uint64_t ratio, uint64_t allowance) {
  reader->expansion_ratio = ratio;
  reader->expansion_allowance = allowance;
}

// zlib's next_in already points where these bytes land, so raising avail_in is enough. A read of 0
// bytes with ENDED only sets the flag.
void paxgz_reader_input_added(PaxgzReaderCore* reader, uint32_t count, DataEnd end) {
  reader->input_end += count;
  reader->zlib.avail_in += count;
  if (end == DataEnd::ENDED) reader->flags |= READER_INPUT_ENDED;
}

// count must not exceed the bytes reported since the last NEED_INPUT, since both counters are
// lowered by it.
void paxgz_reader_input_withdrawn(PaxgzReaderCore* reader, uint32_t count) {
  reader->input_end -= count;
  reader->zlib.avail_in -= count;
}

void paxgz_reader_file_written(PaxgzReaderCore* reader) {
  // Recomputes the same count as the WRITE_FILE span, so the whole span must have been written,
  // and no other call may change the window in between.
  uint32_t count =
      reader->file_remaining < pending(reader) ? uint32_t(reader->file_remaining) : pending(reader);
  reader->window_start += count;
  reader->file_remaining -= count;
  // The file's descriptor is owned here and closed as soon as its last byte is written; its
  // padding is passed over by the next parse.
  if (reader->file_remaining == 0) {
    close_descriptor(reader->file_fd);
    reader->file_fd = -1;
  }
}

void paxgz_reader_fail(PaxgzReaderCore* reader, int code, int error) {
  paxgz_failure_set(&reader->failure, code, error);
}

// Clears the file, decompressor and parser state, so calling it again after any outcome does
// nothing more.
void paxgz_reader_core_finish(PaxgzReaderCore* reader) {
  close_descriptor(reader->file_fd);
  reader->file_fd = -1;
  reader->file_remaining = 0;
  if (reader->flags & READER_DECOMPRESSOR_READY) {
    inflateEnd(&reader->zlib);
    reader->flags &= ~READER_DECOMPRESSOR_READY;
  }
  reader->parser = PaxgzHeaderParser();
}

const char* paxgz_reader_core_error_text(const PaxgzReaderCore* reader, int level) {
  return paxgz_failure_text(reader->failure, READER_MESSAGES, "unknown paxgz read error", level);
}

int paxgz_reader_core_error_number(const PaxgzReaderCore* reader) { return reader->failure.error; }

// Feeds NEED_INPUT requests from blocking reads and writes WRITE_FILE spans whole, until the step
// function ends or fails.
bool paxgz_read_blocking(PaxgzReaderCore* reader, int in_fd) {
  for (;;) {
    ReaderRequest request = paxgz_reader_step(reader);
    switch (request.action) {
      case ReaderAction::ENDED: return true;
      case ReaderAction::FAILED: return false;
      case ReaderAction::NEED_INPUT: {
        ssize_t got = read(in_fd, request.span.data(), request.span.size());
        // An interrupted read changed no state, so the next step returns the same NEED_INPUT
        // request.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return paxgz_reader_fail(reader, READER_ARCHIVE_READ_FAILED, errno), false;
        // A read returning 0 is the end of the input.
        paxgz_reader_input_added(reader, uint32_t(got), got == 0 ? DataEnd::ENDED : DataEnd::MORE);
        break;
      }
      case ReaderAction::WRITE_FILE: {
        int error = 0;
        // write_all reports the errno through error, which becomes the failure's errno with code
        // 2.
        if (!write_all(reader->file_fd, request.span.data(), request.span.size(), &error)) {
          return paxgz_reader_fail(reader, READER_FILE_WRITE_FAILED, error), false;
        }
        paxgz_reader_file_written(reader);
        break;
      }
    }
  }
}

}  // namespace quorl
