// Job requests: start, development environment, environment edits, input archive, step start,
// execute, outputs and their archive, end. Every path a client names stays in the job's work area.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/frame.h"
#include "protocol/opcodes.h"
#include "protocol/statuses.h"
#include "server/output_file.h"
#include "server/server.h"
#include "server/wire.h"
#include "server/work_area.h"

namespace quorl {

namespace {

// Each output chunk goes out after a 4-byte last-chunk flag, so the archive data may fill the rest
// of one payload.
constexpr uint32_t OUTPUT_CHUNK_SIZE = MAX_PAYLOAD_SIZE - 4;
// Size of the decompression window and input buffer of an input archive, and of the input buffer
// of the output writer.
constexpr uint32_t ARCHIVE_BUFFER_SIZE = 65536;
/// Most record data one header of an input archive may bring. A path record costs about six
/// times its size while it is parsed (the record, the path text and eight bytes per
/// component), so this keeps a job's headers within half a mebibyte; the paths of a real
/// tree are far shorter (longer than PATH_MAX is refused anyway).
constexpr uint64_t INPUT_RECORD_BUDGET = 64 * 1024;

// Names a job in log lines, e.g. "connection 4 job 7".
std::string job_name(const ServerJob* job) {
  return "connection " + std::to_string(job->connection->number) + " job " +
         std::to_string(job->id);
}

// The plainest answer: a payload holding just the 32-bit status.
void answer(ServerConnection* c, uint32_t status) {
  std::string payload;
  ByteWriter(&payload).u32(status);
  send_response(c, payload);
}

// The same, with a status of a request's enumeration.
template <typename Status>
requires std::is_enum_v<Status>
void answer(ServerConnection* c, Status status) { answer(c, status_value(status)); }

// A status followed by an error number, both as 32-bit values.
void answer_code(ServerConnection* c, uint32_t status, int code) {
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status);
  writer.u32(uint32_t(code));
  send_response(c, payload);
}

// A status followed by an error number and a text (never empty, never holding a 0 byte).
void answer_error(ServerConnection* c, uint32_t status, int code, std::string text) {
  // Zero bytes become spaces and an empty text becomes "error", which keeps the text's rule above.
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (text.empty()) text = "error";
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status);
  writer.u32(uint32_t(code));
  // Status and error number take 8 bytes, so the text is cut to what still fits in one payload.
  writer.bytes(text.substr(0, MAX_PAYLOAD_SIZE - 8));
  send_response(c, payload);
}

// A status followed by a text alone.
void answer_text(ServerConnection* c, uint32_t status, std::string text, size_t minimum) {
  // The text is padded with spaces up to `minimum` bytes, e.g. "x" with minimum 5 becomes "x    ",
  // before it is cut to fit after the 4-byte status.
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (text.size() < minimum) text += ' ';
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status);
  writer.bytes(text.substr(0, MAX_PAYLOAD_SIZE - 4));
  send_response(c, payload);
}

// Null when the connection has no job with this ID; the map owns each job, so the pointer lasts
// until the job is erased.
ServerJob* find_job(ServerConnection* c, uint8_t id) {
  auto found = c->jobs.find(id);
  return found == c->jobs.end() ? nullptr : found->second.get();
}

void warn(ServerConnection* c, const std::string& text) {
  server_log(connection_name(c) + ": " + text);
}

// A server option that applies to every connection: wide clients send UTF-16LE texts and backslash
// separators, and some requests carry extra bytes.
bool wide(const ServerConnection* c) { return c->server->options.wide; }

TextEncoding encoding_of(const ServerConnection* c) { return text_encoding(wide(c)); }

// A wide client names paths with backslashes as well.
PathSeparators separators_of(const ServerConnection* c) {
  return wide(c) ? PathSeparators::SLASH_AND_BACKSLASH : PathSeparators::SLASH;
}

// --- start, environments, end ------------------------------------------------------------

void start_job(ServerConnection* c, std::span<const uint8_t> body) {
  // The body is exactly the job ID and its concurrency factor; IDs 0 and 255 are refused.
  if (body.size() != 2 || body[0] == 0 || body[0] == 255) {
    warn(c, "corrupt start-job request");
    answer(c, StartJobStatus::CORRUPT);
    return;
  }
  uint8_t id = body[0];
  uint8_t factor = body[1];
  if (find_job(c, id) != nullptr) {
    warn(c, "job " + std::to_string(id) + " started twice");
    answer(c, StartJobStatus::ID_IN_USE);
    return;
  }
  Server* server = c->server;
  // A factor of 0 asks for a whole CAPACITY_SCALE; any other factor asks for that many units, e.g.
  // factor 3 needs 3.
  uint32_t need = factor == 0 ? CAPACITY_SCALE : factor;
  // With too little capacity no job is made; the connection records that a start waits and how
  // much it needs.
  if (free_capacity(server) < need) {
    c->start_deferred = true;
    c->deferred_need = need;
    answer(c, StartJobStatus::DEFERRED);
    return;
  }
  // A start that gets through clears any wait recorded by an earlier deferred start.
  c->start_deferred = false;
  // mkdtemp fills in the Xs and makes the directory, e.g. a work area named job-4-7- and six
  // random characters for connection 4, job 7.
  std::string pattern =
      server->work_dir + "/job-" + std::to_string(c->number) + "-" + std::to_string(id) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    int error = errno;
    warn(c, "cannot make a work area in " + server->work_dir + ": " + std::strerror(error));
    answer_code(c, status_value(StartJobStatus::NO_WORK_AREA), error);
    return;
  }
  auto job = std::make_unique<ServerJob>();
  job->connection = c;
  job->id = id;
  job->concurrency_factor = factor;
  job->area = pattern;
  // The area's descriptor is the root for every *at lookup of client paths below; O_CLOEXEC keeps
  // it out of launched commands.
  job->area_fd.reset(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (job->area_fd.get() < 0) {
    int error = errno;
    // The open's errno is saved first; the result of removing the just-made directory is not
    // reported.
    int ignored = 0;
    (void)remove_tree(pattern, &ignored);
    answer_code(c, status_value(StartJobStatus::CANNOT_OPEN_WORK_AREA), error);
    return;
  }
  // A job gets a few variables of quorld's, not all: quorld's environment may hold secrets.
  // Its TMPDIR lies in its work area and goes with it.
  int error = 0;
  // The job's temporary directory is made first, then containment is set up; if containment fails
  // without giving an error number, errno is taken.
  if (mkdirat(job->area_fd.get(), JOB_TMP_DIR, 0700) != 0 ||
      !containment_job_start(server, job.get(), &error)) {
    if (error == 0) error = errno;
    warn(c, "cannot prepare job " + std::to_string(id) + ": " + std::strerror(error));
    int ignored = 0;
    (void)remove_tree(pattern, &ignored);
    answer_code(c, status_value(StartJobStatus::NO_WORK_AREA), error);
    return;
  }
  // The start environment gets the absolute path of the job's temporary directory.
  job->environment = job_start_environment(server, job->area + "/" + JOB_TMP_DIR);
  if (server->options.verbose) server_log(job_name(job.get()) + ": started in " + job->area);
  // The job enters the map only once every step has succeeded; an earlier return destroys it, and
  // its descriptor with it.
  c->jobs[id] = std::move(job);
  answer(c, StartJobStatus::STARTED);
}

// Sets the variables of one of the server's named development environments; status 2 for an
// unknown name, 6 when the server has none.
void set_devenv(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  ByteReader reader(rest);
  std::string_view raw;
  // The name is first read as UTF-8; only a wide client may leave bytes over, since its name may
  // be UTF-16LE and is read again below.
  if (!reader.text(TextEncoding::UTF8, &raw) || (reader.remaining() != 0 && !wide(c))) {
    answer(c, 3);
    return;
  }
  // The environment is fixed once the step has started.
  if (job->step_started) {
    answer(c, 4);
    return;
  }
  const auto& devenvs = c->server->devenvs;
  if (devenvs.empty()) {
    answer(c, 6);
    return;
  }
  std::string name(raw);
  auto found = devenvs.find(name);
  if (found == devenvs.end() && wide(c)) {
    // A client that sent the name in UTF-16LE is understood too.
    ByteReader again(rest);
    std::string converted;
    if (again.text(TextEncoding::UTF16LE, &raw) &&
        request_text(raw, TextEncoding::UTF16LE, &converted))
      found = devenvs.find(converted);
  }
  // Neither reading found the name; the UTF-8 reading is the one logged.
  if (found == devenvs.end()) {
    if (c->server->options.verbose)
      server_log(job_name(job) + ": unknown development environment " + name);
    answer(c, 2);
    return;
  }
  // Each line is NAME=VALUE split at its first '=', so "A=b=c" sets A to "b=c"; later lines
  // override earlier ones and any value already set.
  for (const std::string& line : found->second) {
    size_t equals = line.find('=');
    job->environment[line.substr(0, equals)] = line.substr(equals + 1);
  }
  answer(c, 0);
}

// Prefix, suffix or replace one variable; the opcode picks which.
void edit_environment(ServerConnection* c, ServerJob* job, uint8_t opcode,
                      std::span<const uint8_t> rest) {
  ByteReader reader(rest);
  std::string_view raw_name, raw_value;
  std::string name, value;
  // Both texts must parse and convert, with nothing left over; the name must be non-empty and hold
  // no '='.
  if (!reader.text(encoding_of(c), &raw_name) || !reader.text(encoding_of(c), &raw_value) ||
      reader.remaining() != 0 || !request_text(raw_name, encoding_of(c), &name) ||
      !request_text(raw_value, encoding_of(c), &value) || name.empty() ||
      name.find('=') != std::string::npos) {
    warn(c, "corrupt environment request for job " + std::to_string(job->id));
    answer(c, 3);
    return;
  }
  auto current = job->environment.find(name);
  // An empty value counts as unset, so no stray colon is added.
  bool has = current != job->environment.end() && !current->second.empty();
  // With PATH="/bin" and value "/opt", prefix gives "/opt:/bin" and suffix gives "/bin:/opt";
  // replace, or an unset variable, stores the value alone.
  if (opcode == OP_PREFIX_ENVIRONMENT && has) {
    value = value + ":" + current->second;
  } else if (opcode == OP_SUFFIX_ENVIRONMENT && has) {
    value = current->second + ":" + value;
  }
  job->environment[name] = value;
  answer(c, 0);
}

// Nothing may follow the job ID.
void end_job(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, 2);
    return;
  }
  // The ID is copied because erasing the map entry destroys the job; job_end cleans up before that
  // happens.
  uint8_t id = job->id;
  job_end(job);
  c->jobs.erase(id);
  answer(c, 0);
}

// --- input -------------------------------------------------------------------------------

bool create_input_entry(PaxgzReaderCore* reader, const PaxgzHeader& header, int* fd, int* error) {
  // The owner is the InputArchive given to the reader core at setup.
  auto* input = static_cast<InputArchive*>(reader->owner);
  // Directories queue no times; every other entry queues one pair, in header order, for
  // input_entry_complete to take in turn.
  if (header.type != PaxgzType::DIRECTORY) {
    timespec modified{header.mtime_sec, long(header.mtime_nsec)};
    timespec accessed{header.atime_sec, long(header.atime_nsec)};
    // An archive without an access time gives the file its modification time for both.
    if (header.atime_sec == 0 && header.atime_nsec == 0) accessed = modified;
    input->pending_times.emplace_back(accessed, modified);
  }
  return extractor_create_entry(&input->extractor, header, fd, error);
}

// An extracted file, link or FIFO is complete: it gets the times it had on the client, so that
// tools comparing times on the machine see the inputs as they were.
void input_entry_complete(void* owner, const std::string& path) {
  auto* input = static_cast<InputArchive*>(owner);
  // Nothing queued means nothing to set.
  if (input->pending_times.empty()) return;
  // utimensat wants the access time first, then the modification time.
  timespec times[2] = {input->pending_times.front().first, input->pending_times.front().second};
  input->pending_times.pop_front();
  // AT_SYMLINK_NOFOLLOW gives a link its own times instead of its target's; a failure here is not
  // reported.
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Does nothing when no archive is open; called on refusal, at step start and at job end. The core
// is finished before the extractor is closed.
void finish_input(ServerJob* job) {
  if (!job->input) return;
  paxgz_reader_core_finish(&job->input->core);
  extractor_close(&job->input->extractor);
  job->input.reset();
}

// Loops over partial writes and EINTR: a 10-byte write that takes 6 goes on with the last 4.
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

// Marks the job's input as failed, so later chunks get an EPROTO answer, frees the archive state
// and answers status 5 with the error number and text.
void refuse_input(ServerConnection* c, ServerJob* job, int code, const std::string& text) {
  warn(c, "job " + std::to_string(job->id) + ": input archive refused: " + text);
  job->input_failed = true;
  finish_input(job);
  answer_error(c, 5, code, text);
}

// Builds "text: detail: error (path)" from the reader core and extractor, so it must run while
// job->input exists; refuse_input gets it as an argument before freeing input.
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
  // The failing path is shown relative to the work area: with area /w/a, "/w/a/src/x.c" becomes
  // "src/x.c".
  if (path.rfind(job->area, 0) == 0)
    path = path.substr(std::min(path.size(), job->area.size() + 1));
  if (!path.empty()) text += " (" + path + ")";
  return text;
}

void transfer_input(ServerConnection* c, ServerJob* job, std::span<const uint8_t> data) {
  // No input is taken once the step has started (status 2).
  if (job->step_started) {
    answer(c, 2);
    return;
  }
  if (job->input_failed) {
    answer_error(c, 5, EPROTO, "The input archive of this job has already failed");
    return;
  }
  // The first chunk opens the archive, unless outputs have already been started.
  if (!job->input) {
    if (job->output_started) {
      answer(c, 2);
      return;
    }
    auto input = std::make_unique<InputArchive>();
    // The buffers belong to the InputArchive and the core only points into them, so they live
    // exactly as long as the core.
    input->window.resize(ARCHIVE_BUFFER_SIZE);
    input->input.resize(ARCHIVE_BUFFER_SIZE);
    int error = 0;
    // If the extractor cannot open, neither input nor input_failed is set, so the next chunk tries
    // again.
    if (!extractor_open(&input->extractor, job->area.c_str(), input_entry_complete, input.get(),
                        &error)) {
      answer_error(c, 5, error, std::string("Cannot open the work area: ") + std::strerror(error));
      return;
    }
    PaxgzReaderCoreSetup setup{};
    setup.create_entry = create_input_entry;
    setup.window = input->window.data();
    setup.window_size = ARCHIVE_BUFFER_SIZE;
    setup.input = input->input.data();
    setup.input_size = ARCHIVE_BUFFER_SIZE;
    setup.owner = input.get();
    // The archive joins the job before the core starts, so refuse_input and input_failure_text can
    // reach it on failure.
    job->input = std::move(input);
    if (!paxgz_reader_core_start(&job->input->core, setup)) {
      refuse_input(c, job, ENOMEM, input_failure_text(job));
      return;
    }
    // Caps the record data of each header at INPUT_RECORD_BUDGET.
    job->input->core.parser.record_budget = INPUT_RECORD_BUDGET;
  }
  InputArchive* input = job->input.get();
  // Bytes of this chunk already handed to the reader.
  size_t used = 0;
  // Drives the reader one request at a time until it asks for input this chunk cannot give, ends,
  // or fails. Bytes of the chunk after the archive's end are not read.
  while (!input->ended) {
    ReaderRequest request = paxgz_reader_step(&input->core);
    if (request.action == ReaderAction::NEED_INPUT) {
      // The chunk is used up: the state stays for the next chunk. An empty chunk stops here at the
      // first request for input.
      if (used == data.size()) break;
      // Copies as much as the reader's buffer takes, e.g. 1000 bytes left against a 65536-byte
      // span copies 1000.
      size_t count = std::min(request.span.size(), data.size() - used);
      std::memcpy(request.span.data(), data.data() + used, count);
      used += count;
      paxgz_reader_input_added(&input->core, uint32_t(count), DataEnd::MORE);
    } else if (request.action == ReaderAction::WRITE_FILE) {
      int error = 0;
      if (!write_whole(input->core.file_fd, request.span, &error)) {
        // The failure is recorded in the core, and the next step reports it through the last
        // branch.
        paxgz_reader_fail(&input->core, READER_FILE_WRITE_FAILED, error);
        continue;
      }
      paxgz_reader_file_written(&input->core);
    } else if (request.action == ReaderAction::ENDED) {
      // The archive's own end, found by the reader in its data.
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
    // The extractor finishes its last file only at the archive's end, so a failure there still
    // refuses the archive.
    if (!extractor_finish(&input->extractor, &error)) {
      paxgz_reader_fail(&input->core, READER_FILE_CREATE_FAILED, error);
      refuse_input(c, job, error, input_failure_text(job));
      return;
    }
  }
  // Status 0 for each accepted chunk, including the one that ends the archive.
  answer(c, 0);
}

// --- step and execute --------------------------------------------------------------------

void step_start(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  // Nothing may follow the job ID (status 5).
  if (!rest.empty()) {
    answer(c, 5);
    return;
  }
  // An archive begun but not ended fails the job's input and answers status 3 with EPROTO.
  if (job->input && !job->input->ended) {
    finish_input(job);
    job->input_failed = true;
    std::string payload;
    ByteWriter writer(&payload);
    writer.u32(3);
    writer.u32(EPROTO);
    writer.bytes("The input archive ended before its end");
    send_response(c, payload);
    return;
  }
  // Frees a finished archive too; a job that sent no input starts its step as well.
  finish_input(job);
  // From here on, input and development environments are refused and execute is allowed.
  job->step_started = true;
  answer(c, 0);
}

// Finds the executable as a shell would, in the job's PATH; a name with a "/" and relative PATH
// entries are taken from the working directory. False with `*error` when it cannot be run.
bool find_executable(const ServerJob* job, int dir_fd, const std::string& name, std::string* found,
                     int* error) {
  // A name with a slash is used as given, relative names resolved from the working directory.
  if (name.find('/') != std::string::npos) {
    *found = name;
    if (faccessat(dir_fd, name.c_str(), X_OK, 0) == 0) return true;
    return (*error = errno), false;
  }
  // Without a PATH in the job's environment, a fixed default list is searched.
  auto path = job->environment.find("PATH");
  std::string search =
      path != job->environment.end() ? path->second : "/usr/local/bin:/usr/bin:/bin";
  *error = ENOENT;
  size_t start = 0;
  // "<=" also tries the entry after the last colon, so "a::b" tries "a", "." and "b", and a
  // trailing colon tries ".".
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info;
    // fstatat with flag 0 follows links; directories are skipped even when searchable.
    if (fstatat(dir_fd, candidate.c_str(), &info, 0) == 0 && !S_ISDIR(info.st_mode)) {
      if (faccessat(dir_fd, candidate.c_str(), X_OK, 0) == 0) {
        *found = candidate;
        return true;
      }
      *error = errno;
    }
    // Moves past the colon; after the last entry start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return false;
}

void execute(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  // A command needs step_start first (2), no process already held (5) and no output started (9).
  if (!job->step_started) {
    answer(c, 2);
    return;
  }
  if (job->process) {
    answer(c, 5);
    return;
  }
  if (job->output_started) {
    answer(c, 9);
    return;
  }
  ByteReader reader(rest);
  uint8_t mode = 0, count = 0;
  std::vector<uint8_t> flags;
  // Mode 0 has no flags; a wide client sends a zero count after it. Mode 1 brings a non-zero count
  // of flag bytes.
  bool ok = reader.u8(&mode);
  if (ok && mode == 0 && wide(c)) ok = reader.u8(&count) && count == 0;
  if (ok && mode == 1) {
    ok = reader.u8(&count) && count > 0;
    for (uint8_t i = 0; ok && i < count; ++i) {
      uint8_t flag = 0;
      ok = reader.u8(&flag);
      flags.push_back(flag);
    }
  }
  // Any other mode is corrupt.
  ok = ok && mode <= 1;
  std::vector<std::string> texts;
  // The rest is texts: the working directory, then the arguments.
  while (ok && reader.remaining() > 0) {
    std::string_view raw;
    std::string text;
    ok = reader.text(encoding_of(c), &raw) && request_text(raw, encoding_of(c), &text);
    texts.push_back(text);
  }
  // Needs a directory and a non-empty first argument; a replacement below may still empty it.
  if (!ok || texts.size() < 2 || texts[1].empty()) {
    warn(c, "corrupt execute request for job " + std::to_string(job->id));
    answer(c, 3);
    return;
  }
  std::string directory = texts[0];
  std::vector<std::string> argv(texts.begin() + 1, texts.end());
  for (size_t k = 0; k < argv.size(); ++k) {
    // Bit k%8 of flag byte k/8 marks argv[k] as a variable name to replace by its value: argument
    // 9 is bit 1 of byte 1. A missing variable answers 7.
    if (k / 8 >= flags.size() || !(flags[k / 8] & (1u << (k % 8)))) continue;
    auto variable = job->environment.find(argv[k]);
    if (variable == job->environment.end()) {
      answer(c, 7);
      return;
    }
    argv[k] = variable->second;
  }
  if (argv[0].empty()) {
    answer_error(c, 6, ENOENT, "The executable is empty");
    return;
  }
  std::vector<std::string> parts;
  int error = 0;
  // split_client_path refuses a path that would leave the work area.
  if (!split_client_path(directory, separators_of(c), &parts, &error)) {
    warn(c, "job " + std::to_string(job->id) + ": working directory " + directory +
                " leaves the work area");
    answer_error(c, 6, error, "The working directory " + directory + " leaves the work area");
    return;
  }
  // The command's directory lies below the job's root; when no input was sent to it (all of a
  // job's files may lie above its script), it is made, as the client expects it to exist.
  int dir_fd = make_below(job->area_fd.get(), parts, &error);
  if (dir_fd < 0) {
    if (error == ELOOP)
      warn(c, "job " + std::to_string(job->id) + ": working directory " + directory +
                  " passes a link");
    answer_error(c, 6, error,
                 "Cannot enter the working directory " + directory + ": " + std::strerror(error));
    return;
  }
  auto process = std::make_unique<Process>();
  process->job = job;
  // The process owns the directory descriptor from here, so every later return closes it with the
  // process.
  process->directory.reset(dir_fd);
  if (!find_executable(job, dir_fd, argv[0], &process->executable, &error)) {
    answer_error(c, 6, error, "Cannot execute " + argv[0] + ": " + std::strerror(error));
    return;
  }
  process->argv = std::move(argv);
  // The command gets exactly the job's environment, as NAME=VALUE strings in map order.
  for (const auto& [name, value] : job->environment) process->env.push_back(name + "=" + value);
  process_launch(c->server, process.get());
  // A failed launch leaves its error in start_error; the process is then dropped, and the job can
  // execute again.
  if (process->start_error != 0) {
    answer_error(c, 6, process->start_error,
                 "Cannot execute " + process->argv[0] + ": " + std::strerror(process->start_error));
    return;
  }
  // The job keeps the process; transfer_output waits until it has exited.
  job->process = std::move(process);
  answer(c, 0);
}

// --- outputs -----------------------------------------------------------------------------

void add_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  // Outputs are fixed once their archive has started (status 5).
  if (job->output_started) {
    answer(c, 5);
    return;
  }
  ByteReader reader(rest);
  // One request may name several outputs; names accepted before a refused one stay added.
  while (reader.remaining() > 0) {
    std::string_view raw;
    std::string name;
    if (!reader.text(encoding_of(c), &raw) || !request_text(raw, encoding_of(c), &name)) {
      answer(c, 2);
      return;
    }
    std::vector<std::string> parts;
    int error = 0;
    // A name must stay in the work area and have at least one component.
    if (!split_client_path(name, separators_of(c), &parts, &error) || parts.empty()) {
      warn(c, "job " + std::to_string(job->id) + ": output " + name + " leaves the work area");
      answer_text(c, 7, name, 1);
      return;
    }
    // The last component is examined with lstat, so an output that is a link is that link, not its
    // target.
    int parent = open_parent_below(job->area_fd.get(), parts, &error);
    struct stat info;
    if (parent >= 0) {
      if (fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
      close_descriptor(parent);
    }
    // Status 6 for a missing output, 7 for one that leaves the area or passes a link, 8 with a
    // padded text for other errors.
    if (parent < 0 || error != 0) {
      if (error == ENOENT || error == ENOTDIR) {
        answer_text(c, 6, name, 1);
      } else if (error == ELOOP) {
        warn(c, "job " + std::to_string(job->id) + ": output " + name + " passes a link");
        answer_text(c, 7, name, 1);
      } else {
        answer_text(c, 8, "Cannot examine the output " + name + ": " + std::strerror(error), 5);
      }
      return;
    }
    std::string joined;
    // Components are joined with "/", e.g. {"out","x.o"} becomes "out/x.o", so the same path
    // spelled differently is kept once.
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
    // The set drops repeats; the list keeps first-seen order for the archive.
    if (job->output_names.insert(joined).second) job->outputs.push_back(joined);
  }
  answer(c, 0);
}

// Nothing may follow the job ID (2); refused once the output archive has started (4).
void reset_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, 2);
    return;
  }
  if (job->output_started) {
    answer(c, 4);
    return;
  }
  job->outputs.clear();
  job->output_names.clear();
  answer(c, 0);
}

// Archive names are UTF-16LE for wide clients.
std::string archive_text(const ServerConnection* c, const std::string& text) {
  return wide(c) ? utf8_to_utf16le(text, BadUtf8::BYTE_ALONE) : text;
}

// The writer's next entry: the next output, described from lstat, never followed.
bool next_output_entry(PaxgzWriterCore* writer, int* fd, const PaxgzEntry** entry, int* error) {
  // The owner is the OutputArchive given to the writer at setup.
  auto* output = static_cast<OutputArchive*>(writer->owner);
  ServerJob* job = output->job;
  *entry = nullptr;
  *fd = -1;
  // No entry and true tells the writer all outputs are written.
  if (output->next == job->outputs.size()) return true;
  // next moves on before anything can fail, so output_failed names this path as outputs[next - 1].
  const std::string& path = job->outputs[output->next++];
  std::vector<std::string> parts;
  // Stored output names use "/" alone.
  if (!split_client_path(path, PathSeparators::SLASH, &parts, error)) return false;
  int parent = open_parent_below(job->area_fd.get(), parts, error);
  if (parent < 0) return false;
  UniqueFd parent_fd(parent);
  const char* name = parts.back().c_str();
  struct stat info;
  if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return (*error = errno), false;
  // The entry and its strings live in the OutputArchive, so the pointers stay valid after return
  // until the next entry replaces them.
  PaxgzEntry& e = output->entry;
  e = PaxgzEntry{};
  const ServerConnection* c = job->connection;
  std::string separator = wide(c) ? "\\" : "/";
  std::string prefix;
  // The directories are joined with the client's separator: {"a","b","c.o"} for a wide client
  // gives prefix "a\b" and name "c.o".
  for (size_t i = 0; i + 1 < parts.size(); ++i) prefix += (i == 0 ? "" : separator) + parts[i];
  output->prefix = archive_text(c, prefix);
  output->name = archive_text(c, parts.back());
  output->link.clear();
  if (S_ISLNK(info.st_mode)) {
    std::string target(4096, '\0');
    // readlinkat adds no terminating zero, so only the returned length of the 4096-byte buffer is
    // kept.
    ssize_t length = readlinkat(parent, name, target.data(), target.size());
    if (length < 0) return (*error = errno), false;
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
  // Only regular files with data are opened; the writer reads them through `fd`.
  if (e.is_file && e.size > 0) {
    *fd = open_output_file(parent, name, info, error);
    if (*fd < 0) return false;
  }
  *entry = &e;
  return true;
}

void finish_output(ServerJob* job) {
  if (!job->output) return;
  paxgz_writer_core_finish(&job->output->core);
  job->output.reset();
}

// Builds "text: detail: error (path)", frees the writer and answers status 5; output_started stays
// set, so a later transfer gets status 1.
void output_failed(ServerConnection* c, ServerJob* job) {
  OutputArchive* output = job->output.get();
  std::string text = paxgz_writer_core_error_text(&output->core, 0);
  if (const char* detail = paxgz_writer_core_error_text(&output->core, 1);
      detail != nullptr && detail[0] != '\0') {
    text += std::string(": ") + detail;
  }
  int error = paxgz_writer_core_error_number(&output->core);
  if (error != 0) text += std::string(": ") + std::strerror(error);
  // The path is the entry most recently taken, if any.
  if (output->next > 0 && output->next <= job->outputs.size())
    text += " (" + job->outputs[output->next - 1] + ")";
  finish_output(job);
  answer_text(c, 5, text, 5);
}

void transfer_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, 3);
    return;
  }
  // Outputs wait until the command has exited (status 4).
  if (job->process && !job->process->exited) {
    answer(c, 4);
    return;
  }
  if (!job->output) {
    // Once the archive is done, each further request gets status 1 with no data.
    if (job->output_started) {
      // The last chunk has gone out; an empty last chunk again.
      answer(c, 1);
      return;
    }
    // Set before the writer starts, so even a failed start counts as the output's one attempt.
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
    job->output = std::move(output);
    // The prefix string holds the separator while the writer starts; the first entry then
    // overwrites it.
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
  // Each request sends at most one chunk; the client asks again for the next.
  for (;;) {
    WriterRequest request = paxgz_writer_produce(core);
    if (request.action == WriterAction::READ_FILE) {
      ssize_t count = read(core->file_fd, request.span.data(), request.span.size());
      // Retry on EINTR; a read failure is recorded, and the next produce reports it through the
      // last branch.
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        paxgz_writer_fail(core, WRITER_FILE_READ_FAILED, errno);
        continue;
      }
      // A zero-byte read tells the writer the file has ended.
      paxgz_writer_file_read(core, uint32_t(count), count == 0 ? DataEnd::ENDED : DataEnd::MORE);
    } else if (request.action == WriterAction::WRITE_OUTPUT) {
      // The flag is 1 only for the chunk that ends the stream with its trailer fully written.
      bool last = (core->flags & WRITER_STREAM_ENDED) && core->trailer_remaining == 0;
      std::string payload;
      ByteWriter writer(&payload);
      writer.u32(last ? 1 : 0);
      writer.bytes(std::string_view(reinterpret_cast<const char*>(request.span.data()),
                                    request.span.size()));
      send_response(c, payload);
      paxgz_writer_output_written(core);
      if (last) finish_output(job);
      return;
    } else if (request.action == WriterAction::FINISHED) {
      finish_output(job);
      answer(c, 1);
      return;
    } else {
      output_failed(c, job);
      return;
    }
  }
}

}  // namespace

// A start request has no job yet; every other request begins with a job ID.
void job_request(ServerConnection* connection, uint8_t opcode, std::span<const uint8_t> body) {
  if (opcode == OP_START_JOB) {
    start_job(connection, body);
    return;
  }
  // Each request's statuses for an unknown job and for a request too short to name one.
  uint32_t invalid_job = opcode == OP_OUTPUT_TRANSFER ? 2 : 1;
  // A body too short to name a job gets each request's own corrupt status, 3 unless listed below.
  uint32_t corrupt = 3;
  switch (opcode) {
    case OP_END_JOB:
    case OP_ADD_OUTPUT:
    case OP_RESET_OUTPUT:
      corrupt = 2;
      break;
    case OP_STEP_START:
      corrupt = 5;
      break;
    case OP_INPUT_TRANSFER:
      corrupt = 1;
      break;
  }
  if (body.empty()) {
    warn(connection, "request " + std::to_string(opcode) + " without a job ID");
    answer(connection, corrupt);
    return;
  }
  ServerJob* job = find_job(connection, body[0]);
  if (job == nullptr) {
    warn(connection,
         "request " + std::to_string(opcode) + " for unknown job " + std::to_string(body[0]));
    answer(connection, invalid_job);
    return;
  }
  // The job ID is dropped; each handler gets the request's own fields.
  std::span<const uint8_t> rest = body.subspan(1);
  switch (opcode) {
    case OP_SET_DEVELOPMENT_ENVIRONMENT:
      set_devenv(connection, job, rest);
      return;
    case OP_PREFIX_ENVIRONMENT:
    case OP_SUFFIX_ENVIRONMENT:
    case OP_REPLACE_ENVIRONMENT:
      edit_environment(connection, job, opcode, rest);
      return;
    case OP_END_JOB:
      end_job(connection, job, rest);
      return;
    case OP_INPUT_TRANSFER:
      transfer_input(connection, job, rest);
      return;
    case OP_STEP_START:
      step_start(connection, job, rest);
      return;
    case OP_EXECUTE:
      execute(connection, job, rest);
      return;
    case OP_ADD_OUTPUT:
      add_output(connection, job, rest);
      return;
    case OP_RESET_OUTPUT:
      reset_output(connection, job, rest);
      return;
    case OP_OUTPUT_TRANSFER:
      transfer_output(connection, job, rest);
      return;
  }
}

// Stops the process, ends containment, finishes input and output and closes the area's descriptor
// before removing the work area, unless keep_work is set.
void job_end(ServerJob* job) {
  ServerConnection* c = job->connection;
  Server* server = c->server;
  process_abandon(server, std::move(job->process));
  containment_job_end(server, job);
  finish_input(job);
  finish_output(job);
  job->area_fd.reset();
  if (!server->options.keep_work) {
    int error = 0;
    if (!remove_tree(job->area, &error))
      server_log("cannot remove " + job->area + ": " + std::strerror(error));
  }
  if (server->options.verbose) server_log(job_name(job) + ": ended");
}

bool work_dir_prepare(Server* server, std::string* error) {
  // A configured directory is made with mode 0700 or taken as it exists; realpath then gives it as
  // an absolute path, the prefix of every job's area.
  if (!server->options.work_dir.empty()) {
    server->work_dir = server->options.work_dir;
    if (mkdir(server->work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the work directory " + server->work_dir + ": " + std::strerror(errno);
      return false;
    }
    char* real = realpath(server->work_dir.c_str(), nullptr);
    if (real == nullptr) {
      *error = "cannot use the work directory " + server->work_dir + ": " + std::strerror(errno);
      return false;
    }
    server->work_dir = real;
    free(real);
    return true;
  }
  // Otherwise a new directory is made under TMPDIR, or /tmp if that is unset or empty, and marked
  // as the server's own.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quorld.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a work directory in " + pattern + ": " + std::strerror(errno);
    return false;
  }
  server->work_dir = pattern;
  server->own_work_dir = true;
  return true;
}

}  // namespace quorl
