// The input archive of a job: extracted into its work area chunk by chunk, every path kept
// inside it, each file given the times it had on the client.
#include "server/input_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/byte_reader.h"
#include "protocol/statuses.h"
#include "server/job_request.h"
#include "server/work_area.h"

namespace quorl {

namespace {

/// Most record data one header of an input archive may bring. A path record costs about six
/// times its size while it is parsed (the record, the path text and eight bytes per
/// component), so this keeps a job's headers within half a mebibyte; the paths of a real
/// tree are far shorter (longer than PATH_MAX is refused anyway).
constexpr uint64_t INPUT_RECORD_BUDGET = 64 * 1024;


bool create_input_entry(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd, int* error) {
  auto* input = static_cast<InputArchive*>(reader->owner);
  if (header.type != PaxgzType::DIRECTORY) {
    timespec modified{header.mtime_sec, long(header.mtime_nsec)};
    timespec accessed{header.atime_sec, long(header.atime_nsec)};
    if (header.atime_sec == 0 && header.atime_nsec == 0) accessed = modified;
    input->pending_times.emplace_back(accessed, modified);
  }
  return extractor_create_entry(&input->extractor, header, fd, error);
}

// An extracted file, link or FIFO is complete: it gets the times it had on the client, so that
// tools comparing times on the machine see the inputs as they were.
void input_entry_complete(void* owner, const std::string& path) {
  auto* input = static_cast<InputArchive*>(owner);
  if (input->pending_times.empty()) return;
  timespec times[2] = {input->pending_times.front().first, input->pending_times.front().second};
  input->pending_times.pop_front();
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void finish_input(ServerJob* job) {
  if (!job->input) return;
  paxgz_reader_core_finish(&job->input->core);
  extractor_close(&job->input->extractor);
  job->input.reset();
}

namespace {

bool write_whole(int fd, std::span<const uint8_t> data, int* error) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t count = write(fd, data.data() + done, data.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return (*error = errno), false;
    done += size_t(count);
  }
  return true;
}

void refuse_input(ServerConnection* c, ServerJob* job, int code, const std::string& text) {
  warn(c, "job " + std::to_string(job->id) + ": input archive refused: " + text);
  job->input_failed = true;
  finish_input(job);
  answer_error(c, InputTransferStatus::FAILED, code, text);
}

std::string input_failure_text(ServerJob* job) {
  InputArchive* input = job->input.get();
  std::string text = paxgz_reader_core_error_text(&input->core, 0);
  if (const char* detail = paxgz_reader_core_error_text(&input->core, 1);
      detail != nullptr && detail[0] != '\0') {
    text += ": ";
    text += detail;
  }
  int error = paxgz_reader_core_error_number(&input->core);
  if (error != 0) text += std::string(": ") + std::strerror(error);
  std::string path = input->extractor.failed_path;
  if (path.rfind(job->area, 0) == 0)
    path = path.substr(std::min(path.size(), job->area.size() + 1));
  if (!path.empty()) text += " (" + path + ")";
  return text;
}

}  // namespace

void transfer_input(ServerConnection* c, ServerJob* job, std::span<const uint8_t> data) {
  if (job->step_started) {
    answer(c, InputTransferStatus::STEP_STARTED);
    return;
  }
  if (job->input_failed) {
    answer_error(c, InputTransferStatus::FAILED, EPROTO, "The input archive of this job has already failed");
    return;
  }
  if (!job->input) {
    if (job->output_started) {
      answer(c, InputTransferStatus::STEP_STARTED);
      return;
    }
    auto input = std::make_unique<InputArchive>();
    input->window.resize(ARCHIVE_BUFFER_SIZE);
    input->input.resize(ARCHIVE_BUFFER_SIZE);
    int error = 0;
    if (!extractor_open(&input->extractor, job->area.c_str(), input_entry_complete, input.get(),
                        &error)) {
      answer_error(c, InputTransferStatus::FAILED, error, std::string("Cannot open the work area: ") + std::strerror(error));
      return;
    }
    PaxgzReaderCoreSetup setup{};
    setup.create_entry = create_input_entry;
    setup.window = input->window.data();
    setup.window_size = ARCHIVE_BUFFER_SIZE;
    setup.input = input->input.data();
    setup.input_size = ARCHIVE_BUFFER_SIZE;
    setup.owner = input.get();
    job->input = std::move(input);
    if (!paxgz_reader_core_start(&job->input->core, setup)) {
      refuse_input(c, job, ENOMEM, input_failure_text(job));
      return;
    }
    job->input->core.parser.record_budget = INPUT_RECORD_BUDGET;
  }
  InputArchive* input = job->input.get();
  size_t used = 0;
  while (!input->ended) {
    ReaderRequest request = paxgz_reader_step(&input->core);
    if (request.action == ReaderAction::NEED_INPUT) {
      if (used == data.size()) break;
      size_t count = std::min(request.span.size(), data.size() - used);
      std::memcpy(request.span.data(), data.data() + used, count);
      used += count;
      paxgz_reader_input_added(&input->core, uint32_t(count), DataEnd::MORE);
    } else if (request.action == ReaderAction::WRITE_FILE) {
      int error = 0;
      if (!write_whole(input->core.file_fd, request.span, &error)) {
        paxgz_reader_fail(&input->core, READER_FILE_WRITE_FAILED, error);
        continue;
      }
      paxgz_reader_file_written(&input->core);
    } else if (request.action == ReaderAction::ENDED) {
      input->ended = true;
    } else {
      int error = paxgz_reader_core_error_number(&input->core);
      refuse_input(c, job, error != 0 ? error : EINVAL, input_failure_text(job));
      return;
    }
  }
  if (input->ended) {
    // The last file takes its name only now; failing that fails the archive like any entry.
    int error = 0;
    if (!extractor_finish(&input->extractor, &error)) {
      paxgz_reader_fail(&input->core, READER_FILE_CREATE_FAILED, error);
      refuse_input(c, job, error, input_failure_text(job));
      return;
    }
  }
  answer(c, InputTransferStatus::ACCEPTED);
}

}  // namespace quorl
