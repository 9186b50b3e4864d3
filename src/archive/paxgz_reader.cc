/*
 * Adapts the reader core, which decodes the archive and chooses the next action, to streams on an
 * event loop. paxgz_reader_start copies the callbacks, starts the core and registers the archive
 * stream. After that, each paxgz_reader_continue takes one step of the core and turns it into a
 * read of the archive, a write to the current entry's file, or the end callback. Stream
 * completions first feed the core the bytes read or written, then call the owner's on_input,
 * on_written or on_failure callback. The core owns the entry's file descriptor, so
 * paxgz_reader_finish detaches it from the file stream before closing the streams and the core.
 */
#include "archive/paxgz_reader.h"

#include <cerrno>

namespace quorl {

namespace {

// Records the failure in the core, where the error text and number functions find it.
Flow fail(PaxgzReader* r, int code, int error) {
  paxgz_reader_fail(&r->core, code, error);
  return Flow::FAILED;
}

bool core_create_entry(PaxgzReaderCore* core, const PaxgzHeader& header, int* fd, int* error) {
  auto* r = static_cast<PaxgzReader*>(core->owner);
  return r->create_entry(r, header, fd, error);
}

// Without a check_encoding callback, every name is accepted.
bool core_check_encoding(void* owner, std::string_view name) {
  auto* r = static_cast<PaxgzReader*>(owner);
  return r->check_encoding == nullptr || r->check_encoding(r, name);
}

Flow on_archive_read(Stream* stream) {
  auto* r = static_cast<PaxgzReader*>(stream->owner);
  // The ended flag is passed on once and then cleared, so a later read is not taken as ended
  // again.
  const DataEnd end = (stream->flags & STREAM_ENDED) != 0 ? DataEnd::ENDED : DataEnd::MORE;
  stream->flags &= ~STREAM_ENDED;
  paxgz_reader_input_added(&r->core, stream->done, end);
  return r->on_input(r);
}

Flow on_archive_error(Stream* stream, int error) {
  auto* r = static_cast<PaxgzReader*>(stream->owner);
  paxgz_reader_fail(&r->core, READER_ARCHIVE_READ_FAILED, error);
  return r->on_failure(r);
}

Flow on_file_written(Stream* stream) {
  auto* r = static_cast<PaxgzReader*>(stream->owner);
  // A file stream that reports its end has stopped taking data, which counts as a write failure
  // with EPIPE.
  if (stream->flags & STREAM_ENDED) {
    paxgz_reader_fail(&r->core, READER_FILE_WRITE_FAILED, EPIPE);
    return r->on_failure(r);
  }
  paxgz_reader_file_written(&r->core);
  // A negative file_fd means the core already closed the file after its last write.
  if (r->core.file_fd < 0) {
    // The core closed the finished file; the stream leaves the loop without a second close.
    stream->fd = -1;
    stream_close(stream);
  }
  return r->on_written(r);
}

Flow on_file_error(Stream* stream, int error) {
  auto* r = static_cast<PaxgzReader*>(stream->owner);
  paxgz_reader_fail(&r->core, READER_FILE_WRITE_FAILED, error);
  return r->on_failure(r);
}

Flow read_archive(PaxgzReader* r, std::span<uint8_t> span) {
  Stream* s = r->archive;
  s->buffer = span.data();
  s->length = uint32_t(span.size());
  s->mode = MODE_READ;
  int error = 0;
  Flow flow = stream_start(s, &error);
  if (flow == Flow::FAILED) return fail(r, READER_ARCHIVE_REQUEST_FAILED, error);
  return flow;
}

// The first write of an entry registers a fresh stream on the core's descriptor; later writes to
// the same entry only start a new request on it.
Flow write_file(PaxgzReader* r, std::span<uint8_t> span) {
  Stream* s = &r->file_stream;
  bool registered = (s->flags & STREAM_REGISTERED) != 0;
  if (!registered) {
    *s = Stream();
    s->fd = r->core.file_fd;
    s->owner = r;
    s->on_complete = on_file_written;
    s->on_error = on_file_error;
  }
  s->buffer = span.data();
  s->length = uint32_t(span.size());
  s->mode = MODE_WRITE;
  int error = 0;
  Flow flow = registered ? stream_start(s, &error) : stream_register(r->loop, s, &error);
  if (flow != Flow::FAILED) return flow;
  // A failure before registration is reported as a machine failure; a failure afterwards is a
  // request failure.
  if (!(s->flags & STREAM_REGISTERED)) return fail(r, READER_FILE_MACHINE_FAILED, error);
  return fail(r, READER_FILE_REQUEST_FAILED, error);
}

}  // namespace

Flow paxgz_reader_start(const PaxgzReaderSetup& setup) {
  PaxgzReader* r = setup.reader;
  r->file_stream = Stream();
  r->loop = setup.loop;
  r->archive = setup.archive;
  r->create_entry = setup.create_entry;
  r->on_input = setup.on_input;
  r->on_written = setup.on_written;
  r->on_failure = setup.on_failure;
  r->on_end = setup.on_end;
  r->check_encoding = setup.check_encoding;
  r->owner = setup.owner;
  PaxgzReaderCoreSetup core{core_create_entry, core_check_encoding, setup.window, setup.window_size,
                            setup.input, setup.input_size, r};
  if (!paxgz_reader_core_start(&r->core, core)) return Flow::FAILED;
  Stream* s = r->archive;
  s->owner = r;
  s->on_complete = on_archive_read;
  s->on_error = on_archive_error;
  s->buffer = setup.input;
  s->length = setup.input_size;
  s->mode = MODE_READ;
  s->timeout_sec = s->timeout_nsec = 0;
  int error = 0;
  Flow flow = stream_register(r->loop, s, &error);
  if (flow == Flow::FAILED && !(s->flags & STREAM_REGISTERED)) return fail(r, READER_ARCHIVE_MACHINE_FAILED, error);
  if (flow == Flow::FAILED) return fail(r, READER_ARCHIVE_REQUEST_FAILED, error);
  return flow;
}

Flow paxgz_reader_continue(PaxgzReader* reader) {
  ReaderRequest request = paxgz_reader_step(&reader->core);
  switch (request.action) {
    case ReaderAction::NEED_INPUT: return read_archive(reader, request.span);
    case ReaderAction::WRITE_FILE: return write_file(reader, request.span);
    case ReaderAction::ENDED: return reader->on_end(reader);
    // The core has already recorded this failure, so FAILED is returned without recording it
    // again.
    case ReaderAction::FAILED: break;
  }
  return Flow::FAILED;
}

// The file stream is closed before the archive stream, and both before the core, which closes the
// file's descriptor.
void paxgz_reader_finish(PaxgzReader* reader) {
  if (reader->file_stream.flags & STREAM_REGISTERED) {
    // The core owns the file's descriptor and closes it below.
    reader->file_stream.fd = -1;
    stream_close(&reader->file_stream);
  }
  if (reader->archive != nullptr && (reader->archive->flags & STREAM_REGISTERED))
    stream_close(reader->archive);
  paxgz_reader_core_finish(&reader->core);
}

const char* paxgz_reader_error_text(const PaxgzReader* reader, int level) {
  return paxgz_reader_core_error_text(&reader->core, level);
}

int paxgz_reader_error_number(const PaxgzReader* reader) {
  return paxgz_reader_core_error_number(&reader->core);
}

}  // namespace quorl
