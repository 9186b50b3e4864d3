/*
 * Connects the writer core to an event loop. Each core request becomes one stream operation:
 * reading the current file into the core's input buffer, or writing produced bytes to the caller's
 * output stream. Completion callbacks report back to the core and then call the user's on_data or
 * on_chunk hook, and errors mark the core as failed before on_failure runs. Without a loop,
 * operations are only prepared and return PENDING, and paxgz_writer_prepared_streams lists them.
 * The loop is then taken from the first stream callback. The core owns the file descriptor, so
 * streams give it up before they are closed.
 */
#include "archive/paxgz_writer.h"

#include <cerrno>

namespace quorl {

namespace {

Flow fail(PaxgzWriter* w, int code, int error) {
  paxgz_writer_fail(&w->core, code, error);
  return Flow::FAILED;
}

// The core's owner is the PaxgzWriter set in paxgz_writer_start, and this call forwards to the
// user's next_entry.
bool core_next_entry(PaxgzWriterCore* core, int* fd, const PaxgzEntry** entry, int* error) {
  auto* w = static_cast<PaxgzWriter*>(core->owner);
  return w->next_entry(w, fd, entry, error);
}

// The file is done once the core has closed its descriptor: the stream leaves the loop
// without closing it a second time.
void release_file_stream(PaxgzWriter* w) {
  if (!(w->file_stream.flags & STREAM_REGISTERED) || (w->core.flags & WRITER_FILE_OPEN)) return;
  w->file_stream.fd = -1;
  stream_close(&w->file_stream);
  w->flags &= ~PAXGZ_FILE_REGISTERED;
}

// STREAM_ENDED is cleared so the next read on the reused stream starts fresh. The release runs
// after the core has seen the data, because the core may close the file once it has ended.
Flow on_file_read(Stream* stream) {
  auto* w = static_cast<PaxgzWriter*>(stream->owner);
  if (w->loop == nullptr) w->loop = stream->loop;
  const DataEnd end = (stream->flags & STREAM_ENDED) != 0 ? DataEnd::ENDED : DataEnd::MORE;
  stream->flags &= ~STREAM_ENDED;
  paxgz_writer_file_read(&w->core, stream->done, end);
  release_file_stream(w);
  return w->on_data(w);
}

Flow on_file_error(Stream* stream, int error) {
  auto* w = static_cast<PaxgzWriter*>(stream->owner);
  paxgz_writer_fail(&w->core, WRITER_FILE_READ_FAILED, error);
  return w->on_failure(w);
}

Flow on_output_written(Stream* stream) {
  auto* w = static_cast<PaxgzWriter*>(stream->owner);
  if (w->loop == nullptr) w->loop = stream->loop;
  if (stream->flags & STREAM_ENDED) {
    // The reader went away before the archive was complete.
    paxgz_writer_fail(&w->core, WRITER_ARCHIVE_WRITE_FAILED, EPIPE);
    return w->on_failure(w);
  }
  paxgz_writer_output_written(&w->core);
  return w->on_chunk(w);
}

Flow on_output_error(Stream* stream, int error) {
  auto* w = static_cast<PaxgzWriter*>(stream->owner);
  paxgz_writer_fail(&w->core, WRITER_ARCHIVE_WRITE_FAILED, error);
  return w->on_failure(w);
}

// Starts (or, without a loop yet, only prepares) one operation on a stream. A stream that a
// loop run registered on its own is started like one the writer registered.
Flow begin(PaxgzWriter* w, Stream* stream, uint32_t registered_flag, int register_code, int start_code) {
  // Without a loop the stream is only prepared, and PENDING leaves the caller to register it.
  if (w->loop == nullptr) return Flow::PENDING;
  int error = 0;
  Flow flow;
  if (stream->flags & STREAM_REGISTERED) {
    w->flags |= registered_flag;
    flow = stream_start(stream, &error);
    if (flow == Flow::FAILED) return fail(w, start_code, error);
    return flow;
  }
  flow = stream_register(w->loop, stream, &error);
  // If registration fails before the stream is registered, the register code is reported. If it
  // fails after registration, the start code is reported, and the flag is set first so that finish
  // closes the stream.
  if (flow == Flow::FAILED && !(stream->flags & STREAM_REGISTERED)) return fail(w, register_code, error);
  w->flags |= registered_flag;
  if (flow == Flow::FAILED) return fail(w, start_code, error);
  return flow;
}

Flow read_file(PaxgzWriter* w, std::span<uint8_t> span) {
  Stream* s = &w->file_stream;
  // A stream that is already registered keeps its fd and callbacks, and only the buffer, length
  // and mode change for each read. A fresh stream takes the core's current file descriptor.
  if (!(s->flags & STREAM_REGISTERED)) {
    *s = Stream();
    s->fd = w->core.file_fd;
    s->owner = w;
    s->on_complete = on_file_read;
    s->on_error = on_file_error;
  }
  s->buffer = span.data();
  s->length = uint32_t(span.size());
  s->mode = MODE_READ;
  return begin(w, s, PAXGZ_FILE_REGISTERED, WRITER_FILE_CREATION_FAILED, WRITER_FILE_REQUEST_FAILED);
}

Flow write_output(PaxgzWriter* w, std::span<uint8_t> span) {
  // The output stream belongs to the caller, so owner and callbacks are rebound on every write.
  Stream* s = w->output;
  s->owner = w;
  s->on_complete = on_output_written;
  s->on_error = on_output_error;
  s->buffer = span.data();
  s->length = uint32_t(span.size());
  s->mode = MODE_WRITE;
  return begin(w, s, PAXGZ_OUTPUT_REGISTERED, WRITER_FILE_CREATION_FAILED, WRITER_ARCHIVE_REQUEST_FAILED);
}

}  // namespace

Flow paxgz_writer_start(const PaxgzWriterSetup& setup) {
  PaxgzWriter* w = setup.writer;
  w->file_stream = Stream();
  w->loop = setup.loop;
  w->output = setup.output;
  w->next_entry = setup.next_entry;
  w->on_chunk = setup.on_chunk;
  w->on_data = setup.on_data;
  w->on_failure = setup.on_failure;
  w->owner = setup.owner;
  w->flags = 0;
  // Passing `w` as the core's owner is what lets core_next_entry find this writer. The first entry
  // and its fd pass straight through.
  PaxgzWriterCoreSetup core{setup.first_entry, setup.first_fd, core_next_entry, setup.input_buffer,
                            setup.input_size, setup.output_buffer, setup.output_size, setup.encoding,
                            setup.separator, setup.separator_length, w};
  if (!paxgz_writer_core_start(&w->core, core)) return Flow::FAILED;
  return paxgz_writer_continue(w);
}

// `streams` must have room for three pointers. The output is listed whenever the file stream is,
// even if the output has no mode. For example, with only a file read prepared the array is [file,
// output, null].
void paxgz_writer_prepared_streams(PaxgzWriter* writer, Stream** streams) {
  size_t count = 0;
  if (writer->file_stream.mode != 0) streams[count++] = &writer->file_stream;
  if (writer->output->mode != 0 || count > 0) streams[count++] = writer->output;
  streams[count] = nullptr;
}

// Each call starts at most one operation. FINISHED starts none and returns PENDING.
Flow paxgz_writer_continue(PaxgzWriter* writer) {
  WriterRequest request = paxgz_writer_produce(&writer->core);
  switch (request.action) {
    case WriterAction::READ_FILE: return read_file(writer, request.span);
    case WriterAction::WRITE_OUTPUT: return write_output(writer, request.span);
    case WriterAction::FINISHED: return Flow::PENDING;
    case WriterAction::FAILED: break;
  }
  return Flow::FAILED;
}

// The streams are closed before the core finishes. The file stream's fd is set to -1 first so that
// stream_close leaves the descriptor for the core to close.
void paxgz_writer_finish(PaxgzWriter* writer) {
  if (writer->output != nullptr && (writer->output->flags & STREAM_REGISTERED))
    stream_close(writer->output);
  if (writer->file_stream.flags & STREAM_REGISTERED) {
    // The core owns the descriptor and closes it below.
    writer->file_stream.fd = -1;
    stream_close(&writer->file_stream);
  }
  writer->flags = 0;
  paxgz_writer_core_finish(&writer->core);
}

const char* paxgz_writer_error_text(const PaxgzWriter* writer, int level) {
  return paxgz_writer_core_error_text(&writer->core, level);
}

int paxgz_writer_error_number(const PaxgzWriter* writer) {
  return paxgz_writer_core_error_number(&writer->core);
}

}  // namespace quorl
