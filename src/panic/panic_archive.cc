/*
 * Packs a panic's files into a paxgz archive by driving a PaxgzWriter through the event loop.
 * check_files first keeps only the paths that lstat shows as regular files. run_writer then starts
 * the writer with callbacks that share one PanicArchive, which they reach through the writer's
 * owner pointer: next_entry hands out the candidates one by one, writer_more keeps the writing
 * going, and writer_failed records a failure. The loop returns once the writer's streams close,
 * and the archive counts as written only when it finished without failing.
 */
#include "panic/panic_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "archive/paxgz_writer.h"
#include "panic/report_line.h"
#include "runtime/descriptor.h"
#include "runtime/event_loop.h"

namespace quorl {

namespace {

constexpr uint32_t BLOCK_SIZE = 8192;
constexpr int32_t NOT_A_REGULAR_FILE = EISDIR;

// `path` points into the caller's `files`, so that vector must outlive the archive; `status` comes
// from lstat, and its size, owner and times become the entry's header.
struct Candidate {
  const std::string* path;
  struct stat status;
};

// `entry` is reused for every file, so the pointer next_entry gives out is valid only until its
// next call; `added` counts the entries handed to the writer.
struct PanicArchive {
  PaxgzWriter writer;
  Stream output;
  uint8_t input_buffer[BLOCK_SIZE];
  uint8_t output_buffer[BLOCK_SIZE];
  std::vector<Candidate> candidates;
  size_t next = 0;
  uint32_t added = 0;
  PaxgzEntry entry{};
  bool finished = false;
  bool failed = false;
};

PanicArchive* of(PaxgzWriter* writer) { return static_cast<PanicArchive*>(writer->owner); }

void report_skipped(const std::string& path, int error) {
  int32_t number = error;
  write_error_line("Cannot add {0} to panic.bin, error {1}\n",
                   {text_arg(path.c_str()), int32_arg(number)});
}

// Files of size 0 get no descriptor (-1). A file that cannot be opened is reported and the next
// one is tried. The entry is named by the last path component: "/tmp/q/run.log" gives "run.log"
// with name_length 7.
bool next_entry(PaxgzWriter* writer, int* fd, const PaxgzEntry** entry, int* /*error*/) {
  PanicArchive* archive = of(writer);
  *entry = nullptr;
  *fd = -1;
  while (archive->next < archive->candidates.size()) {
    const Candidate& candidate = archive->candidates[archive->next++];
    const struct stat& status = candidate.status;
    // O_NOFOLLOW refuses a link that has replaced the file since lstat.
    if (status.st_size > 0) {
      *fd = open(candidate.path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (*fd < 0) {
        report_skipped(*candidate.path, errno);
        continue;
      }
    }
    const std::string& path = *candidate.path;
    size_t slash = path.rfind('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    PaxgzEntry& e = archive->entry;
    e = PaxgzEntry{};
    e.name = name;
    e.name_length = uint32_t(path.c_str() + path.size() - name);
    e.mode = status.st_mode;
    e.uid = status.st_uid;
    e.gid = status.st_gid;
    e.size = uint64_t(status.st_size);
    e.mtime_sec = status.st_mtim.tv_sec;
    e.mtime_nsec = uint32_t(status.st_mtim.tv_nsec);
    e.atime_sec = status.st_atim.tv_sec;
    e.atime_nsec = uint32_t(status.st_atim.tv_nsec);
    e.is_file = 1;
    ++archive->added;
    *entry = &e;
    return true;
  }
  // Every candidate has been handed out: true with a null entry ends the list.
  return true;
}

// Closing the writer's streams ends the loop run.
Flow writer_failed(PaxgzWriter* writer) {
  // The flag makes run_writer report the failure and return false.
  of(writer)->failed = true;
  paxgz_writer_finish(writer);
  return Flow::PENDING;
}

Flow writer_more(PaxgzWriter* writer) {
  // Finishing closes the streams, which ends event_loop_run; PENDING leaves nothing more for this
  // round.
  if (paxgz_writer_finished(writer)) {
    of(writer)->finished = true;
    paxgz_writer_finish(writer);
    return Flow::PENDING;
  }
  Flow flow = paxgz_writer_continue(writer);
  return flow == Flow::FAILED ? writer_failed(writer) : flow;
}

void report_writer_failure(const PaxgzWriter* writer) {
  int32_t number = paxgz_writer_error_number(writer);
  // A write failure shows only its error number; any other failure joins the writer's texts from
  // level 0 up with ": ".
  if (writer->core.failure.code == WRITER_ARCHIVE_WRITE_FAILED) {
    write_error_line("Cannot write to panic.bin, error {0}\n", {int32_arg(number)});
    return;
  }
  std::string texts;
  for (int level = 0; const char* text = paxgz_writer_error_text(writer, level); ++level) {
    if (level > 0) texts += ": ";
    texts += text;
  }
  write_error_line("Cannot create panic.bin, error {0} ({1})\n",
                   {text_arg(texts.c_str()), int32_arg(number)});
}

// Checks every file first, so that no archive is made when none can go into it.
std::vector<Candidate> check_files(const std::vector<std::string>& files) {
  std::vector<Candidate> candidates;
  for (const std::string& path : files) {
    Candidate candidate{&path, {}};
    // lstat, so a link is judged as itself and is skipped as not a regular file.
    if (lstat(path.c_str(), &candidate.status) != 0) {
      report_skipped(path, errno);
    } else if (!S_ISREG(candidate.status.st_mode)) {
      report_skipped(path, NOT_A_REGULAR_FILE);
    } else {
      candidates.push_back(candidate);
    }
  }
  return candidates;
}

// Runs the writer over the archive's streams. True when the archive was completed.
bool run_writer(PanicArchive* archive) {
  static const uint8_t SEPARATOR[] = {'/'};
  PaxgzWriterSetup setup{nullptr,
                         &archive->writer,
                         nullptr,
                         next_entry,
                         writer_more,
                         writer_more,
                         writer_failed,
                         &archive->output,
                         archive->input_buffer,
                         archive->output_buffer,
                         "UTF-8",
                         SEPARATOR,
                         1,
                         archive,
                         BLOCK_SIZE,
                         BLOCK_SIZE,
                         -1};
  // Nothing entered the loop: the writer is finished here and false tells the caller to keep the
  // files.
  if (paxgz_writer_start(setup) == Flow::FAILED) {
    report_writer_failure(&archive->writer);
    paxgz_writer_finish(&archive->writer);
    return false;
  }
  Stream* streams[3];
  paxgz_writer_prepared_streams(&archive->writer, streams);
  int error = 0;
  if (!event_loop_run(streams, nullptr, &error)) {
    int32_t number = error;
    write_error_line("Cannot wait for panic.bin to be built, error {0}\n", {int32_arg(number)});
    paxgz_writer_finish(&archive->writer);
    return false;
  }
  if (archive->failed) report_writer_failure(&archive->writer);
  paxgz_writer_finish(&archive->writer);
  // A loop that ended without `finished` also counts as incomplete.
  return archive->finished && !archive->failed;
}

}  // namespace

bool write_panic_archive(const char* archive_path, const std::vector<std::string>& files) {
  // nothrow, so a shortage is reported as ENOMEM and the caller keeps the files rather than an
  // exception escaping.
  std::unique_ptr<PanicArchive> archive(new (std::nothrow) PanicArchive());
  if (archive == nullptr) {
    int32_t number = ENOMEM;
    write_error_line("Cannot create panic.bin, error {0}\n", {int32_arg(number)});
    return false;
  }
  archive->candidates = check_files(files);
  // Nothing can be packed: true without creating panic.bin.
  if (archive->candidates.empty()) return true;
  // Not through a link a build machine may have left in the build's directory.
  int fd = open(archive_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int32_t number = errno;
    write_error_line("Cannot create panic.bin, error {0}\n", {int32_arg(number)});
    return false;
  }
  archive->output.fd = fd;
  const bool written = run_writer(archive.get());
  // The writer closes the output only once it has taken it into the loop.
  close_descriptor(archive->output.fd);
  // Every candidate failed to open, so the archive holds no entry and is removed; the result still
  // reflects whether it completed.
  if (archive->added == 0) unlink(archive_path);
  return written;
}

}  // namespace quorl
