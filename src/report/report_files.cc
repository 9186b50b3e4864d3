/*
 * Writes a file under a mkstemp name beside its destination, so the destination changes only when
 * the write succeeds. commit flushes, reports any earlier write error, sets the mode a new file
 * would get under the current umask, closes the file and renames it over the destination. Until a
 * rename succeeds, the destructor closes the stream and unlinks the temporary. create must succeed
 * before stream() or commit is used.
 */
#include "report/report_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

// Writes are collected in large blocks: the page of a big build is tens of megabytes.
constexpr size_t STREAM_BUFFER = 1 << 18;

mode_t new_file_mode() {
  // umask can only be read by setting it, so it is set and then restored at once; with umask 022
  // the result is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

PendingFile::~PendingFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool PendingFile::create(const std::string& path, std::string* error) {
  path_ = path;
  std::string pattern = path + ".XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  temporary_ = pattern;
  stream_ = fdopen(fd, "w+b");
  if (stream_ == nullptr) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  std::setvbuf(stream_, nullptr, _IOFBF, STREAM_BUFFER);
  return true;
}

bool PendingFile::commit(std::string* error) {
  const bool failed = std::ferror(stream_) != 0;
  const int saved = errno;
  if (std::fflush(stream_) != 0 || failed) {
    *error = std::strerror(failed ? (saved != 0 ? saved : EIO) : errno);
    return false;
  }
  if (fchmod(fileno(stream_), new_file_mode()) != 0 || std::fclose(stream_) != 0) {
    stream_ = nullptr;
    *error = std::strerror(errno);
    return false;
  }
  stream_ = nullptr;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace quorl
