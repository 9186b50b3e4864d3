// The outputs of a job: named by add-output requests, checked, then sent back as an archive,
// one chunk per request.
#include "server/output_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/statuses.h"
#include "protocol/frame.h"
#include "server/job_request.h"
#include "server/output_file.h"
#include "server/wire.h"
#include "server/work_area.h"

namespace quorl {

namespace {

/// The archive data one output-transfer answer carries, after its status.
constexpr uint32_t OUTPUT_CHUNK_SIZE = MAX_PAYLOAD_SIZE - 4;

}  // namespace

void add_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (job->output_started) {
    answer(c, AddOutputStatus::OUTPUT_IN_PROGRESS);
    return;
  }
  ByteReader reader(rest);
  // Each text in the request names one output, and an empty request adds nothing. Names already
  // accepted stay added when a later name in the same request fails.
  while (reader.remaining() > 0) {
    std::string_view raw;
    std::string name;
    if (!reader.text(encoding_of(c), &raw) || !request_text(raw, encoding_of(c), &name)) {
      answer(c, AddOutputStatus::CORRUPT);
      return;
    }
    std::vector<std::string> parts;
    int error = 0;
    // A path that leaves the work area, or that splits into no parts, is refused with its name.
    if (!split_client_path(name, separators_of(c), &parts, &error) || parts.empty()) {
      warn(c, "job " + std::to_string(job->id) + ": output " + name + " leaves the work area");
      answer_text(c, AddOutputStatus::REFUSED, name, 1);
      return;
    }
    int parent = open_parent_below(job->area_fd.get(), parts, &error);
    struct stat info;
    if (parent >= 0) {
      // The last component is examined without being followed, so an output that is itself a link
      // is accepted as a link.
      if (fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
      close_descriptor(parent);
    }
    if (parent < 0 || error != 0) {
      // A missing component answers MISSING and ELOOP, a link on the way, is refused. Any other
      // error answers ERROR, with its text padded to at least 5 bytes.
      if (error == ENOENT || error == ENOTDIR) {
        answer_text(c, AddOutputStatus::MISSING, name, 1);
      } else if (error == ELOOP) {
        warn(c, "job " + std::to_string(job->id) + ": output " + name + " passes a link");
        answer_text(c, AddOutputStatus::REFUSED, name, 1);
      } else {
        answer_text(c, AddOutputStatus::ERROR, "Cannot examine the output " + name + ": " + std::strerror(error), 5);
      }
      return;
    }
    std::string joined;
    // Outputs are stored with '/' whatever the client used, e.g. parts obj and x.o become obj/x.o.
    // output_names keeps outputs free of duplicates, in first-added order.
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
    if (job->output_names.insert(joined).second) job->outputs.push_back(joined);
  }
  answer(c, AddOutputStatus::ADDED);
}

void reset_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, ResetOutputStatus::CORRUPT);
    return;
  }
  if (job->output_started) {
    answer(c, ResetOutputStatus::OUTPUT_IN_PROGRESS);
    return;
  }
  job->outputs.clear();
  job->output_names.clear();
  answer(c, ResetOutputStatus::RESET);
}

namespace {

std::string archive_text(const ServerConnection* c, const std::string& text) {
  // For a wide client, names and separators in the archive are written in UTF-16LE; for others, as
  // given.
  return wide(c) ? utf8_to_utf16le(text, BadUtf8::BYTE_ALONE) : text;
}

// The writer's next entry: the next output, described from lstat, never followed.
bool next_output_entry(PaxgzWriterCore* writer, int* fd, const PaxgzEntry** entry, int* error) {
  // The writer calls this for each entry; owner leads back to the OutputArchive and its job.
  auto* output = static_cast<OutputArchive*>(writer->owner);
  ServerJob* job = output->job;
  *entry = nullptr;
  *fd = -1;
  // Returning true with a null entry ends the list of entries.
  if (output->next == job->outputs.size()) return true;
  // next advances before the output is examined, so output_failed can name it as outputs[next -
  // 1].
  const std::string& path = job->outputs[output->next++];
  std::vector<std::string> parts;
  if (!split_client_path(path, PathSeparators::SLASH, &parts, error)) return false;
  int parent = open_parent_below(job->area_fd.get(), parts, error);
  if (parent < 0) return false;
  // The parent descriptor is closed on every return from here on.
  UniqueFd parent_fd(parent);
  const char* name = parts.back().c_str();
  struct stat info;
  if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return (*error = errno), false;
  // The entry and the strings its pointers point into live in the OutputArchive, so they stay
  // valid after this returns, until the next call overwrites them.
  PaxgzEntry& e = output->entry;
  e = PaxgzEntry{};
  const ServerConnection* c = job->connection;
  std::string separator = wide(c) ? "\\" : "/";
  std::string prefix;
  // Example: parts obj, sub and x.o give prefix obj\sub for a wide client or obj/sub otherwise,
  // and name x.o.
  for (size_t i = 0; i + 1 < parts.size(); ++i) prefix += (i == 0 ? "" : separator) + parts[i];
  output->prefix = archive_text(c, prefix);
  output->name = archive_text(c, parts.back());
  output->link.clear();
  if (S_ISLNK(info.st_mode)) {
    std::string target(4096, '\0');
    ssize_t length = readlinkat(parent, name, target.data(), target.size());
    if (length < 0) return (*error = errno), false;
    // readlinkat adds no terminating zero, so only the returned length is kept.
    output->link.assign(target.data(), size_t(length));
  }
  if (!paxgz_entry_set_owner_names(&e, info, &output->account_names)) {
    return (*error = ENOMEM), false;
  }
  e.name = output->name.data();
  e.name_length = uint32_t(output->name.size());
  e.prefix = output->prefix.data();
  e.prefix_length = uint32_t(output->prefix.size());
  e.link = output->link.data();
  e.link_length = uint32_t(output->link.size());
  if (!paxgz_entry_set_status(&e, info, error)) return false;
  // Contents are opened only for regular files of nonzero size; every other entry goes with fd -1.
  if (e.is_file && e.size > 0) {
    *fd = open_output_file(parent, name, info, error);
    if (*fd < 0) return false;
  }
  *entry = &e;
  return true;
}

}  // namespace

void finish_output(ServerJob* job) {
  if (!job->output) return;
  paxgz_writer_core_finish(&job->output->core);
  job->output.reset();
}

namespace {

void output_failed(ServerConnection* c, ServerJob* job) {
  OutputArchive* output = job->output.get();
  std::string text = paxgz_writer_core_error_text(&output->core, 0);
  if (const char* detail = paxgz_writer_core_error_text(&output->core, 1);
      detail != nullptr && detail[0] != '\0') {
    text += std::string(": ") + detail;
  }
  int error = paxgz_writer_core_error_number(&output->core);
  if (error != 0) text += std::string(": ") + std::strerror(error);
  // The bounds check skips the path when no output has been taken yet.
  if (output->next > 0 && output->next <= job->outputs.size())
    text += " (" + job->outputs[output->next - 1] + ")";
  // The archive is dropped but output_started stays set, so a later transfer request is answered
  // LAST_CHUNK.
  finish_output(job);
  answer_text(c, OutputTransferStatus::FAILED, text, 5);
}

}  // namespace

void transfer_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, OutputTransferStatus::CORRUPT);
    return;
  }
  // Outputs are sent only when no process exists or it has exited.
  if (job->process && !job->process->exited) {
    answer(c, OutputTransferStatus::WRONG_TIME);
    return;
  }
  if (!job->output) {
    if (job->output_started) {
      // The last chunk has gone out; an empty last chunk again.
      answer(c, OutputTransferStatus::LAST_CHUNK);
      return;
    }
    // This is set first, so add-output and reset-output requests are refused from now on.
    job->output_started = true;
    auto output = std::make_unique<OutputArchive>();
    output->job = job;
    output->input.resize(ARCHIVE_BUFFER_SIZE);
    output->output.resize(OUTPUT_CHUNK_SIZE);
    std::string separator = archive_text(c, wide(c) ? "\\" : "/");
    PaxgzWriterCoreSetup setup{};
    setup.first_entry = nullptr;
    setup.first_fd = -1;
    setup.next_entry = next_output_entry;
    setup.input = output->input.data();
    setup.input_size = ARCHIVE_BUFFER_SIZE;
    setup.output = output->output.data();
    setup.output_size = OUTPUT_CHUNK_SIZE;
    setup.encoding = wide(c) ? "UTF-16LE" : "UTF-8";
    // The archive moves into the job before the start call, so setup.owner and the separator's
    // bytes point into storage that stays put.
    job->output = std::move(output);
    job->output->prefix = separator;  // kept alive while the global header is built
    setup.separator = reinterpret_cast<const uint8_t*>(job->output->prefix.data());
    setup.separator_length = uint32_t(separator.size());
    setup.owner = job->output.get();
    if (!paxgz_writer_core_start(&job->output->core, setup)) {
      output_failed(c, job);
      return;
    }
  }
  PaxgzWriterCore* core = &job->output->core;
  for (;;) {
    WriterRequest request = paxgz_writer_produce(core);
    if (request.action == WriterAction::READ_FILE) {
      ssize_t count = read(core->file_fd, request.span.data(), request.span.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        // The failure is recorded in the writer and the loop goes on, so that produce returns the
        // writer's next action.
        paxgz_writer_fail(core, WRITER_FILE_READ_FAILED, errno);
        continue;
      }
      paxgz_writer_file_read(core, uint32_t(count), count == 0 ? DataEnd::ENDED : DataEnd::MORE);
    } else if (request.action == WriterAction::WRITE_OUTPUT) {
      // The chunk is last only once the stream has ended and no trailer bytes remain; while
      // trailer bytes are still owed, it goes out as a CHUNK and a later request sends the rest.
      bool last = (core->flags & WRITER_STREAM_ENDED) && core->trailer_remaining == 0;
      std::string payload;
      ByteWriter writer(&payload);
      writer.u32(status_value(last ? OutputTransferStatus::LAST_CHUNK : OutputTransferStatus::CHUNK));
      writer.bytes(std::string_view(reinterpret_cast<const char*>(request.span.data()),
                                    request.span.size()));
      send_response(c, payload);
      paxgz_writer_output_written(core);
      if (last) finish_output(job);
      // One chunk goes out per request; the client asks again for the next.
      return;
    } else if (request.action == WriterAction::FINISHED) {
      finish_output(job);
      // The writer finished with nothing more to send, so the last chunk is empty.
      answer(c, OutputTransferStatus::LAST_CHUNK);
      return;
    } else {
      output_failed(c, job);
      return;
    }
  }
}

}  // namespace quorl
